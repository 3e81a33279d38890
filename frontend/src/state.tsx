// Shared page state: the route, the refresh counter, live and close
// progress, the card dialog, toasts and the progress panel's expanded flag.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';
import type { Dispatch, ReactNode, SetStateAction } from 'react';
import type { ToastKind } from './derive/wording';
import type { CheckProgress, Progress } from './types';
import { hashOfRoute, routeFromHash, sameRoute } from './route';

export type Route =
  | { name: 'events' }
  | { name: 'new-event' }
  | { name: 'event'; id: number }
  | { name: 'locations' }
  | { name: 'audit' };

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

export interface CardDialogTarget {
  path: string;
  name: string;
  /** Opened because its backup ended with every file safely copied. */
  safeToFormat?: boolean;
}

export interface PageState {
  route: Route;
  setRoute: (r: Route) => void;
  refresh: number;
  bump: () => void;
  live: Record<number, Progress>;
  setLive: (f: (prev: Record<number, Progress>) => Record<number, Progress>) => void;
  closeProgress: Record<number, CheckProgress>;
  setCloseProgress: (f: (prev: Record<number, CheckProgress>) => Record<number, CheckProgress>) => void;
  cardDialog: CardDialogTarget | null;
  /** Takes the next target, or a function of the one open now. */
  setCardDialog: Dispatch<SetStateAction<CardDialogTarget | null>>;
  toasts: Toast[];
  toast: (kind: ToastKind, text: string) => void;
  dismissToast: (id: number) => void;
  expanded: boolean;
  setExpanded: (f: (prev: boolean) => boolean) => void;
}

const Ctx = createContext<PageState | null>(null);

export function PageStateProvider({ children }: { children: ReactNode }) {
  const [route, setRouteState] = useState<Route>(() => routeFromHash(window.location.hash));
  // Each change of screen is an entry in the browser's history; Back and
  // Forward (and a fragment typed by hand) bring the screen along.
  const setRoute = useCallback((r: Route) => {
    const hash = hashOfRoute(r);
    if (window.location.hash !== hash) {
      // A fragment navigation, allowed in every host (the desktop window's
      // own scheme included); leaving the new event dialog replaces its
      // entry, so Back does not open the dialog again.
      if (window.location.hash === hashOfRoute({ name: 'new-event' })) window.location.replace(hash);
      else window.location.hash = hash;
    }
    setRouteState((prev) => (sameRoute(prev, r) ? prev : r));
  }, []);
  useEffect(() => {
    const follow = () => {
      const r = routeFromHash(window.location.hash);
      setRouteState((prev) => (sameRoute(prev, r) ? prev : r));
    };
    window.addEventListener('popstate', follow);
    window.addEventListener('hashchange', follow);
    return () => {
      window.removeEventListener('popstate', follow);
      window.removeEventListener('hashchange', follow);
    };
  }, []);
  const [refresh, setRefresh] = useState(0);
  const [live, setLive] = useState<Record<number, Progress>>({});
  const [closeProgress, setCloseProgress] = useState<Record<number, CheckProgress>>({});
  const [cardDialog, setCardDialog] = useState<CardDialogTarget | null>(null);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [expanded, setExpanded] = useState(false);
  const nextToast = useRef(1);
  const timers = useRef<number[]>([]);

  const bump = useCallback(() => setRefresh((n) => n + 1), []);
  const dismissToast = useCallback((id: number) => setToasts((list) => list.filter((x) => x.id !== id)), []);
  // A failure stays until it is dismissed: it may need the user's action.
  const toast = useCallback(
    (kind: ToastKind, text: string) => {
      const id = nextToast.current++;
      setToasts((t) => [...t, { id, kind, text }]);
      if (kind !== 'error') timers.current.push(window.setTimeout(() => dismissToast(id), 5000));
    },
    [dismissToast],
  );
  useEffect(() => () => timers.current.forEach((t) => window.clearTimeout(t)), []);

  const value = useMemo<PageState>(
    () => ({
      route,
      setRoute,
      refresh,
      bump,
      live,
      setLive,
      closeProgress,
      setCloseProgress,
      cardDialog,
      setCardDialog,
      toasts,
      toast,
      dismissToast,
      expanded,
      setExpanded,
    }),
    [route, setRoute, refresh, bump, live, closeProgress, cardDialog, toasts, toast, dismissToast, expanded],
  );
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export function usePage(): PageState {
  const v = useContext(Ctx);
  if (!v) throw new Error('usePage outside the page state');
  return v;
}

/**
 * Numbers the loads of one screen: a result is applied only when no newer
 * load started meanwhile, so quick successions of events never show stale data.
 */
export function useLoadNumber(): () => () => boolean {
  const n = useRef(0);
  return useCallback(() => {
    const mine = ++n.current;
    return () => mine === n.current;
  }, []);
}
