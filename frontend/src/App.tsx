// The frame: header and navigation, the screen of the route, the card
// dialog, the page-drawn host dialogs and the toast stack.

import { useCallback, useEffect, useRef, useState } from 'react';
import { call } from './api';
import { hostBackEvent, hostLostEvent, hostLostText, runtime, sessionLostEvent, sessionLostText } from './runtime';
import { usePage, useChangeCount, useLoadNumber, whenLatest } from './state';
import { changeOf, finishedChange, touchesEvents, touchesLocation } from './changes';
import { newCardRule } from './derive/cards';
import {
  cardBackText,
  cardsInserted,
  checkedToast,
  connectedToast,
  copiesRepairedText,
  disconnectedToast,
  driveBackText,
  finishedToast,
} from './derive/wording';
import type {
  AppInfo,
  CheckProgress,
  Connected,
  IngestFinished,
  LocationChecked,
  Progress,
  Volume,
} from './types';
import { list } from './types';
import { EventList } from './components/EventList';
import { EventScreen } from './components/EventScreen';
import { LocationsScreen } from './components/LocationsScreen';
import { AuditScreen } from './components/AuditScreen';
import { CardDialog } from './components/CardDialog';
import { HostDialogs } from './components/HostDialogs';
import { Toasts } from './components/Toasts';
import { LogDialog } from './components/LogDialog';
import { SettingsDialog } from './components/SettingsDialog';
import { useFinish } from './finish';

export function App() {
  const page = usePage();
  const { route, setRoute, notify, setProgress, backupEnded, setCloseProgress, toast, clearToast, toastOf, cardDialog, setCardDialog } =
    page;
  // The drives each running backup was seen writing to: a sample of its
  // figures may leave out a drive that wrote nothing in its last seconds.
  const writesTo = useRef(new Map<number, Set<number>>());
  const [problemEvents, setProblemEvents] = useState(0);
  const [unacked, setUnacked] = useState(0);
  const [cards, setCards] = useState(0);
  const [info, setInfo] = useState<AppInfo | null>(null);
  const offered = useRef(new Set<string>());
  const firstRun = useRef(true);
  const dialogRef = useRef(cardDialog);
  dialogRef.current = cardDialog;
  const nextEventsLoad = useLoadNumber();
  const nextDiscrepanciesLoad = useLoadNumber();
  const nextCardsLoad = useLoadNumber();
  const [closedTick, setClosedTick] = useState(0);
  const [lost, setLost] = useState(false);
  // Why the host stopped answering, or null while it answers.
  const [hostDown, setHostDown] = useState<string | null>(() => runtime().hostDown?.() ?? null);
  const [showLog, setShowLog] = useState(false);
  const [showSettings, setShowSettings] = useState(false);
  useFinish();
  const eventsChanged = useChangeCount(touchesEvents);
  const locationsChanged = useChangeCount((c) => touchesLocation(c));
  const volumesChanged = useChangeCount((c) => c.kind === 'all' || c.kind === 'volumes');

  // Subscriptions, once for the page's life.
  useEffect(() => {
    const rt = runtime();
    const passOn = (name: string) => rt.on(name, (p) => {
      const c = changeOf(name, p);
      if (c) notify(c);
    });
    const offs = [
      rt.on(sessionLostEvent, () => setLost(true)),
      rt.on(hostLostEvent, (reason) => setHostDown(typeof reason === 'string' ? reason : '')),
      rt.on(hostBackEvent, () => setHostDown(null)),
      passOn('data:changed'),
      passOn('event:changed'),
      rt.on('card:changed', (p) => {
        const c = changeOf('card:changed', p);
        if (c?.kind !== 'card') return;
        notify(c);
        // A card whose backup ended with failed copies: its toast goes once
        // they are all made good (repaired, or copied again).
        const key = cardToastKey(c.eventId, c.cardId);
        if (toastOf(key) !== 'error') return;
        call('GetEventOverview', c.eventId).then(
          (o) => {
            const card = list(o.cards).find((x) => x.cardId === c.cardId);
            if (card && card.failedCopies === 0 && card.filesBelowMinimum === 0 && !card.progress) {
              clearToast(key, copiesRepairedText(card.label));
            }
          },
          () => undefined,
        );
      }),
      passOn('location:changed'),
      rt.on('card:inserted', (p) => {
        const v = p as Volume;
        // A card taken out during its backup is back.
        if (v?.path) clearToast(`volume:${v.path}`, cardBackText(v.name || v.path.split('/').pop() || v.path));
        notify(changeOf('card:inserted', p)!);
      }),
      rt.on('ingests:progress', (p) => {
        const entries = list(p as Progress[] | null);
        const next = new Map<number, Set<number>>();
        for (const e of entries) {
          if (e.phase !== 'copying') continue;
          const seen = new Set(writesTo.current.get(e.ingestId));
          for (const l of list(e.locations)) seen.add(l.locationId);
          next.set(e.ingestId, seen);
        }
        writesTo.current = next;
        setProgress(entries);
      }),
      rt.on('close:progress', (p) => {
        const c = p as CheckProgress;
        if (!c) return;
        setCloseProgress((prev) => {
          const next = { ...prev };
          if (c.done) delete next[c.eventId];
          else next[c.eventId] = c;
          return next;
        });
      }),
      rt.on('ingest:finished', (p) => {
        const f = p as IngestFinished;
        if (!f) return;
        const path = backupEnded(f.ingestId);
        notify(finishedChange(f, path));
        const t = finishedToast(f);
        // One toast per card: a later backup's end takes the place of the last.
        const key = f.cardRemoved && (f.volumePath || path)
          ? `volume:${f.volumePath || path}`
          : f.eventId && f.cardId
            ? cardToastKey(f.eventId, f.cardId)
            : undefined;
        toast(t.kind, t.text, key);
      }),
      rt.on('card:removed', (p) => {
        const v = p as Volume;
        if (v && dialogRef.current?.path === v.path) setCardDialog(null);
        notify({ kind: 'volumes' });
      }),
      rt.on('location:connected', (p) => {
        const c = p as Connected;
        // What was said of the drive while it was away turns into its return.
        if (!clearToast(locationToastKey(c.locationId), driveBackText(c))) {
          toast('ok', connectedToast(c));
        }
        notify(changeOf('location:connected', p)!);
      }),
      rt.on('location:disconnected', (p) => {
        const c = p as Connected;
        const writing = [...writesTo.current.values()].some((ids) => ids.has(c.locationId));
        const t = disconnectedToast(c.label, writing);
        toast(t.kind, t.text, locationToastKey(c.locationId));
        notify(changeOf('location:disconnected', p)!);
      }),
      rt.on('location:checked', (p) => {
        const c = p as LocationChecked;
        const t = checkedToast(c);
        if (t) toast(t.kind, t.text, c.error ? locationToastKey(c.locationId) : undefined);
        notify(changeOf('location:checked', p)!);
      }),
    ];
    call('AppInfo').then(setInfo, () => setInfo(null));
    return () => offs.forEach((off) => off());
  }, [notify, setProgress, backupEnded, setCloseProgress, toast, clearToast, toastOf, setCardDialog]);

  // The frame's counts, each read again when what it counts changed; they
  // are a convenience, so screens report the errors.
  useEffect(() => {
    const current = nextEventsLoad();
    call('ListEvents').then(
      (events) => current() && setProblemEvents(list(events).filter((e) => e.health === 'problem').length),
      () => undefined,
    );
  }, [eventsChanged, nextEventsLoad]);
  useEffect(() => {
    const current = nextDiscrepanciesLoad();
    call('ListDiscrepancies', { unackedOnly: true }).then(
      (discrepancies) => current() && setUnacked(list(discrepancies).length),
      () => undefined,
    );
  }, [locationsChanged, nextDiscrepanciesLoad]);
  // The inserted cards, and the new-card rule.
  useEffect(() => {
    whenLatest(nextCardsLoad, call('MountedCards'), (mounted) => {
      const m = list(mounted);
      setCards(m.length);
      const r = newCardRule(offered.current, m, firstRun.current, dialogRef.current !== null);
      firstRun.current = false;
      offered.current = r.offered;
      if (r.open) setCardDialog(r.open);
    });
  }, [volumesChanged, closedTick, nextCardsLoad, setCardDialog]);

  // A dialog opened from a screen joins the offered set; closing one runs
  // the refresh again so the next waiting card is offered in turn.
  const prevDialog = useRef(cardDialog);
  useEffect(() => {
    if (cardDialog) offered.current.add(cardDialog.path);
    else if (prevDialog.current) setClosedTick((n) => n + 1);
    prevDialog.current = cardDialog;
  }, [cardDialog]);

  const nav = useCallback(
    (name: 'events' | 'locations' | 'audit') => setRoute({ name }),
    [setRoute],
  );
  const onEvents = route.name === 'events' || route.name === 'new-event' || route.name === 'event';

  // Every call would fail the same way: one screen says what to do instead
  // of each screen and toast reporting its own failure.
  if (lost) return <SessionLost />;

  // While the host is away nothing on the page is live: it is greyed and out
  // of reach (inert), and one banner says why and what to do.
  const away = hostDown !== null;
  const off = away ? { inert: '', 'aria-disabled': true } : {};
  return (
    <div className={away ? 'app host-lost' : 'app'}>
      {away && (
        <div className="host-lost-banner" role="alert">
          {hostLostText}
          {hostDown ? ` (${hostDown})` : ''}
        </div>
      )}
      <div className="app-live" {...off}>
      <header className="header">
        <div className="brand">Quillstow</div>
        <nav className="nav" aria-label="Main">
          <button type="button" className={onEvents ? 'nav-btn active' : 'nav-btn'} aria-current={onEvents ? 'page' : undefined} onClick={() => nav('events')}>
            Events
            {problemEvents > 0 && <span className="count">{problemEvents}</span>}
          </button>
          <button type="button" className={route.name === 'locations' ? 'nav-btn active' : 'nav-btn'} aria-current={route.name === 'locations' ? 'page' : undefined} onClick={() => nav('locations')}>
            Locations
            {unacked > 0 && <span className="count">{unacked}</span>}
          </button>
          <button type="button" className={route.name === 'audit' ? 'nav-btn active' : 'nav-btn'} aria-current={route.name === 'audit' ? 'page' : undefined} onClick={() => nav('audit')}>
            Audit log
          </button>
        </nav>
        <div className="header-right">
          <span className="muted">{cardsInserted(cards)}</span>
          <button type="button" className="link small" onClick={() => setShowSettings(true)}>
            Settings
          </button>
          {info?.version && (
            <>
              <span
                className="badge badge-warn"
                title="Test version. If something goes wrong, use Show log and send the file with a short description."
              >
                {info.version}
              </span>
              <button
                type="button"
                className="link small"
                title={
                  runtime().readLog
                    ? 'Show the log, to send with a bug report'
                    : 'Show the log file in the file manager, to send with a bug report'
                }
                onClick={() => {
                  // A browser cannot reveal a file: the page shows the log itself.
                  if (runtime().readLog) setShowLog(true);
                  else call('ShowLog').catch((e: unknown) => toast('error', e instanceof Error ? e.message : String(e)));
                }}
              >
                Show log
              </button>
            </>
          )}
        </div>
      </header>
      <main className="main">
        {(route.name === 'events' || route.name === 'new-event') && <EventList />}
        {route.name === 'event' && <EventScreen key={route.id} id={route.id} />}
        {route.name === 'locations' && <LocationsScreen />}
        {route.name === 'audit' && <AuditScreen />}
      </main>
      {showLog && <LogDialog path={info?.logPath ?? ''} onClose={() => setShowLog(false)} />}
      {cardDialog && (
        <CardDialog
          key={cardDialog.path + (cardDialog.safeToFormat ? '#safe' : '')}
          path={cardDialog.path}
          name={cardDialog.name}
          safeToFormat={cardDialog.safeToFormat}
          eventId={cardDialog.eventId}
        />
      )}
      {showSettings && <SettingsDialog onDone={() => setShowSettings(false)} />}
      <HostDialogs />
      </div>
      <Toasts />
    </div>
  );
}

// The conditions a toast reports, so the toast clears when they do.
const locationToastKey = (id: number) => `location:${id}`;
const cardToastKey = (eventId: number, cardId: number) => `card:${eventId}:${cardId}`;

function SessionLost() {
  return (
    <div className="app">
      <header className="header">
        <div className="brand">Quillstow</div>
      </header>
      <main className="main">
        <section className="screen session-lost" role="alert">
          <h1>{sessionLostText}</h1>
          <p className="muted">
            This page was opened from an earlier start of Quillstow, whose key is no longer accepted. Open the address
            Quillstow printed when it started (the line beginning “Quillstow web UI:”) in this browser to carry on.
          </p>
        </section>
      </main>
    </div>
  );
}
