// What the page does for a photographer who is not watching it: the tab's
// title carries the progress of running backups, a card that is safe to
// format is offered for ejecting, notices the back end could not show on the
// desktop appear through the browser's Notification API (when the user
// allowed it), and a clicked notice shows its screen.

import { useEffect, useRef } from 'react';
import { call } from './api';
import { runtime } from './runtime';
import { usePage } from './state';
import type { CardDialogTarget, Route } from './state';
import { panelTotals } from './derive/live';
import { percent } from './format';
import { displayName } from './format';
import type { IngestFinished, Progress, Volume } from './types';
import { list } from './types';

/** A notice as the back end tells it (event "notice"). */
export interface Notice {
  tag: string;
  title: string;
  body: string;
  problem: boolean;
  eventId: number;
  /** Shown on the desktop already (session bus): the page does not repeat it. */
  desktop: boolean;
}

/** "Quillstow", or "Quillstow: 43 % · 2 min left" while backups run. */
export function progressTitle(live: Progress[]): string {
  if (live.length === 0) return 'Quillstow';
  const t = panelTotals(live);
  const left = t.timeText.replace(/^about /, '');
  return `Quillstow: ${percent(t.done, t.total)} %${left ? ` · ${left}` : ''}`;
}

/**
 * The card dialog to open when a backup ended with its card safe to format:
 * the card must still be inserted and no other card's dialog open. The
 * card's own dialog gives way to it: a small card's backup can end before
 * the dialog that started it has closed.
 */
export function safeCardOffer(
  f: IngestFinished,
  mounted: Volume[],
  open: CardDialogTarget | null,
): CardDialogTarget | null {
  if (!f.safeToFormat || !f.volumePath) return null;
  if (open && (open.path !== f.volumePath || open.safeToFormat)) return null;
  const card = mounted.find((v) => v.path === f.volumePath);
  if (!card) return null;
  return { path: card.path, name: displayName(card.path, card.name), safeToFormat: true };
}

/** The screen a clicked notice asks for (event "app:show"). */
export function shownRoute(p: { route?: string; eventId?: number } | null): Route | null {
  if (p?.route === 'event' && typeof p.eventId === 'number' && p.eventId > 0) {
    return { name: 'event', id: p.eventId };
  }
  if (p?.route === 'locations') return { name: 'locations' };
  return null;
}

interface NotificationHost {
  Notification?: typeof Notification;
  webkit?: unknown;
  focus(): void;
}

/** Whether this page may show browser notices: a browser (not the window) that allows them. */
export function browserNoticesAllowed(win: NotificationHost): boolean {
  return !win.webkit && typeof win.Notification === 'function' && win.Notification.permission === 'granted';
}

export function useFinish() {
  const { live, setRoute, cardDialog, setCardDialog } = usePage();
  const dialogOpen = useRef<CardDialogTarget | null>(null);
  dialogOpen.current = cardDialog;

  const title = progressTitle(Object.values(live));
  useEffect(() => {
    document.title = title;
  }, [title]);

  useEffect(() => {
    const rt = runtime();
    const offs = [
      rt.on('app:show', (p) => {
        const r = shownRoute(p as { route?: string; eventId?: number });
        if (r) setRoute(r);
      }),
      rt.on('ingest:finished', (p) => {
        const f = p as IngestFinished;
        if (!f?.safeToFormat) return;
        call('MountedCards').then(
          (m) => {
            const offer = safeCardOffer(f, list(m), dialogOpen.current);
            if (offer) setCardDialog(offer);
          },
          () => undefined,
        );
      }),
      rt.on('notice', (p) => {
        const n = p as Notice;
        const win = window as unknown as NotificationHost;
        if (!n || n.desktop || !browserNoticesAllowed(win)) return;
        const shown = new win.Notification!(n.title, { body: n.body, tag: n.tag, icon: 'favicon.svg' });
        shown.onclick = () => {
          win.focus();
          if (n.eventId > 0) setRoute({ name: 'event', id: n.eventId });
          shown.close();
        };
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [setRoute, setCardDialog]);
}
