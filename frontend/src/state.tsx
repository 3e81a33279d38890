// Shared page state: the route, the changes the back end announces, live
// and close progress with the cards being backed up, the card dialog, toasts
// and the progress panel's expanded flag.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';
import type { Dispatch, ReactNode, SetStateAction } from 'react';
import type { ToastKind } from './derive/wording';
import type { CheckProgress, Progress } from './types';
import type { Change } from './changes';
import { hashOfRoute, routeFromHash, sameRoute } from './route';
import type { HostWindow } from './runtime';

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
  /**
   * The condition it reports ("location:3", "card:2:5", "volume:/media/EOS_R6"):
   * one toast per condition, and it clears when the condition does.
   */
  key?: string;
}

export interface CardDialogTarget {
  path: string;
  name: string;
  /** Opened because its backup ended with every file safely copied. */
  safeToFormat?: boolean;
  /** Opened for this event on purpose (its screen's Back up): offered as it is. */
  eventId?: number;
}

export interface PageState {
  route: Route;
  setRoute: (r: Route) => void;
  /** Tells every subscriber what changed. */
  notify: (c: Change) => void;
  subscribe: (listener: (c: Change) => void) => () => void;
  live: Record<number, Progress>;
  /** Takes the running backups' figures: the whole list the back end sent. */
  setProgress: (entries: Progress[]) => void;
  /**
   * Starts a backup of the card at volumePath through start (which answers
   * its ingest id): the card is busy from before the request, since the
   * back end may announce the start before it answers, until the backup's
   * end arrives or its figures take over; a start that fails frees it.
   */
  startBackup: (volumePath: string, start: () => Promise<number>) => Promise<number>;
  /** A backup known to have started; busy as for startBackup. */
  backupStarted: (ingestId: number, volumePath: string) => void;
  /** A backup's end arrived: it no longer runs. Answers its card's volume path where known. */
  backupEnded: (ingestId: number) => string;
  /** Whether a backup is reading the card at this volume path right now. */
  isBusy: (volumePath: string) => boolean;
  /** The volume paths of cards being backed up, for rendering. */
  busyPaths: ReadonlySet<string>;
  closeProgress: Record<number, CheckProgress>;
  setCloseProgress: (f: (prev: Record<number, CheckProgress>) => Record<number, CheckProgress>) => void;
  cardDialog: CardDialogTarget | null;
  /** Takes the next target, or a function of the one open now. */
  setCardDialog: Dispatch<SetStateAction<CardDialogTarget | null>>;
  toasts: Toast[];
  /** Shows a toast; one with a key replaces the toast of that key in place. */
  toast: (kind: ToastKind, text: string, key?: string) => void;
  /**
   * The condition of key cleared: its toast says text for a moment, then
   * goes. Answers whether there was one.
   */
  clearToast: (key: string, text: string) => boolean;
  /** Whether a toast of that key is shown now, and of which kind. */
  toastOf: (key: string) => ToastKind | undefined;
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
  const [live, setLive] = useState<Record<number, Progress>>({});
  const [closeProgress, setCloseProgress] = useState<Record<number, CheckProgress>>({});
  const [cardDialog, setCardDialog] = useState<CardDialogTarget | null>(null);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [expanded, setExpanded] = useState(false);
  const nextToast = useRef(1);
  // Each toast's timer to go, by its id.
  const timers = useRef(new Map<number, number>());
  // The toasts as they are now, for answers in the same tick as a change.
  const shown = useRef<Toast[]>([]);

  const listeners = useRef(new Set<(c: Change) => void>());
  const notify = useCallback((c: Change) => {
    for (const l of [...listeners.current]) l(c);
  }, []);
  const subscribe = useCallback((l: (c: Change) => void) => {
    listeners.current.add(l);
    return () => {
      listeners.current.delete(l);
    };
  }, []);

  // Which cards a backup reads, kept outside React's state: a change that
  // arrives in the same tick as the figures must already see them.
  const reading = useRef(new Map<number, string>());
  const started = useRef(new Map<number, string>());
  const starting = useRef<string[]>([]);
  const ended = useRef(new Set<number>());
  const [busyPaths, setBusyPaths] = useState<ReadonlySet<string>>(() => new Set());
  const publish = useCallback(() => {
    const next = new Set([...reading.current.values(), ...started.current.values(), ...starting.current]);
    setBusyPaths((prev) => (prev.size === next.size && [...next].every((p) => prev.has(p)) ? prev : next));
  }, []);
  const setProgress = useCallback(
    (entries: Progress[]) => {
      const next: Record<number, Progress> = {};
      reading.current = new Map();
      for (const e of entries) {
        // Figures sent just before the end arrived do not bring it back.
        if (ended.current.has(e.ingestId)) continue;
        next[e.ingestId] = e;
        if (e.volumePath) reading.current.set(e.ingestId, e.volumePath);
        // From here on its figures say whether it still runs.
        started.current.delete(e.ingestId);
      }
      setLive(() => next);
      publish();
    },
    [publish],
  );
  const backupStarted = useCallback(
    (ingestId: number, volumePath: string) => {
      // A small card's backup can end before its start's answer arrives.
      if (ended.current.has(ingestId) || reading.current.has(ingestId)) return;
      started.current.set(ingestId, volumePath);
      publish();
    },
    [publish],
  );
  const startBackup = useCallback(
    async (volumePath: string, start: () => Promise<number>) => {
      starting.current = [...starting.current, volumePath];
      publish();
      let ingestId = 0;
      try {
        ingestId = await start();
        backupStarted(ingestId, volumePath);
        return ingestId;
      } finally {
        const i = starting.current.indexOf(volumePath);
        if (i >= 0) starting.current = [...starting.current.slice(0, i), ...starting.current.slice(i + 1)];
        publish();
        // A small card's backup may end before its start's answer: its end
        // found the card still held by the start, so it is told again now.
        if (ingestId > 0 && ended.current.has(ingestId)) {
          notify({ kind: 'finished', ingestId, eventId: 0, cardId: 0, path: volumePath });
        }
      }
    },
    [publish, backupStarted, notify],
  );
  const backupEnded = useCallback(
    (ingestId: number) => {
      const path = reading.current.get(ingestId) ?? started.current.get(ingestId) ?? '';
      ended.current.add(ingestId);
      reading.current.delete(ingestId);
      started.current.delete(ingestId);
      setLive((prev) => {
        if (!(ingestId in prev)) return prev;
        const next = { ...prev };
        delete next[ingestId];
        return next;
      });
      publish();
      return path;
    },
    [publish],
  );
  const isBusy = useCallback(
    (volumePath: string) =>
      [...reading.current.values(), ...started.current.values(), ...starting.current].some((p) => p === volumePath),
    [],
  );
  const setShown = useCallback((next: Toast[]) => {
    shown.current = next;
    setToasts(next);
  }, []);
  const dismissToast = useCallback(
    (id: number) => {
      const t = timers.current.get(id);
      if (t !== undefined) window.clearTimeout(t);
      timers.current.delete(id);
      setShown(shown.current.filter((x) => x.id !== id));
    },
    [setShown],
  );
  const goLater = useCallback(
    (id: number) => {
      const old = timers.current.get(id);
      if (old !== undefined) window.clearTimeout(old);
      timers.current.set(id, window.setTimeout(() => dismissToast(id), 5000));
    },
    [dismissToast],
  );
  // A failure stays until it is dismissed or its condition clears: it may
  // need the user's action.
  const toast = useCallback(
    (kind: ToastKind, text: string, key?: string) => {
      // A failure while the host is away is the page's banner, not a toast.
      if (kind === 'error' && (window as unknown as HostWindow).quillstow?.hostDown?.()) return;
      const same = key ? shown.current.find((x) => x.key === key) : undefined;
      const id = same?.id ?? nextToast.current++;
      const next = { id, kind, text, key };
      setShown(same ? shown.current.map((x) => (x.id === id ? next : x)) : [...shown.current, next]);
      if (kind !== 'error') goLater(id);
      else if (timers.current.has(id)) {
        window.clearTimeout(timers.current.get(id));
        timers.current.delete(id);
      }
    },
    [setShown, goLater],
  );
  const clearToast = useCallback(
    (key: string, text: string) => {
      const same = shown.current.find((x) => x.key === key);
      if (!same) return false;
      setShown(shown.current.map((x) => (x.id === same.id ? { ...x, kind: 'ok', text } : x)));
      goLater(same.id);
      return true;
    },
    [setShown, goLater],
  );
  const toastOf = useCallback((key: string) => shown.current.find((x) => x.key === key)?.kind, []);
  useEffect(() => () => timers.current.forEach((t) => window.clearTimeout(t)), []);

  const value = useMemo<PageState>(
    () => ({
      route,
      setRoute,
      notify,
      subscribe,
      live,
      setProgress,
      startBackup,
      backupStarted,
      backupEnded,
      isBusy,
      busyPaths,
      closeProgress,
      setCloseProgress,
      cardDialog,
      setCardDialog,
      toasts,
      toast,
      clearToast,
      toastOf,
      dismissToast,
      expanded,
      setExpanded,
    }),
    [
      route, setRoute, notify, subscribe, live, setProgress, startBackup, backupStarted, backupEnded,
      isBusy, busyPaths, closeProgress, cardDialog, toasts, toast, clearToast, toastOf, dismissToast, expanded,
    ],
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

/**
 * Hands load's answer to ok (its failure to fail) only while no later load
 * of the same kind (next, from useLoadNumber) began meanwhile.
 */
export function whenLatest<T>(
  next: () => () => boolean,
  load: Promise<T>,
  ok: (r: T) => void,
  fail: (e: unknown) => void = () => undefined,
): void {
  const current = next();
  load.then(
    (r) => {
      if (current()) ok(r);
    },
    (e: unknown) => {
      if (current()) fail(e);
    },
  );
}

/** Calls onChange with each change the back end announces, for the component's life. */
export function useChanges(onChange: (c: Change) => void): void {
  const { subscribe } = usePage();
  const handler = useRef(onChange);
  handler.current = onChange;
  useEffect(() => subscribe((c) => handler.current(c)), [subscribe]);
}

/**
 * A number that grows with each change `wanted` accepts: an effect that
 * depends on it reads its data again, and only then.
 */
export function useChangeCount(wanted: (c: Change) => boolean): number {
  const [n, setN] = useState(0);
  useChanges((c) => {
    if (wanted(c)) setN((x) => x + 1);
  });
  return n;
}
