// What the event screen reads from the back end: the event's overview, its
// backups, the inserted cards with their inspections, and every Location.
// Each part is read again when a change touches it, and all of it by
// reload(). Inspecting walks the whole card, so a card is inspected only when
// it comes in, when its own records or what it can be copied to changed, or
// on the user's Check; never while a backup reads it: once that backup's end
// arrives it is inspected again.

import { useCallback, useEffect, useRef, useState } from 'react';
import { call } from '../../api';
import { touchesEvent } from '../../changes';
import type { Change } from '../../changes';
import { usePage, useChanges, useLoadNumber } from '../../state';
import { errorText } from '../../format';
import { cardName, reportBadge } from '../../derive/cards';
import type { Inspection } from '../../derive/cards';
import type { Backup, Event, EventOverview, LocationView, Volume } from '../../types';
import { list } from '../../types';

export interface EventData {
  overview: EventOverview | null;
  backups: Backup[];
  mounted: Volume[];
  allLocations: LocationView[];
  inspections: Record<string, Inspection>;
  rechecking: Record<string, boolean>;
  /** The latest load's failure, or an action's. */
  error: string;
  setError: (e: string) => void;
  reload: () => void;
  /** Inspects one inserted card again and says what it found. */
  recheck: (v: Volume) => Promise<void>;
}

/** What of the event an inspection depends on: when it changes, idle cards are inspected again. */
function inspectionKey(e: Event): string {
  return JSON.stringify([e.status, e.minCopies, list(e.locationIds), e.layout]);
}

export function useEventData(id: number): EventData {
  const { toast, isBusy } = usePage();
  const [overview, setOverview] = useState<EventOverview | null>(null);
  const [backups, setBackups] = useState<Backup[]>([]);
  const [mounted, setMounted] = useState<Volume[]>([]);
  const [allLocations, setAllLocations] = useState<LocationView[]>([]);
  const [error, setError] = useState('');
  const [inspections, setInspections] = useState<Record<string, Inspection>>({});
  const [rechecking, setRechecking] = useState<Record<string, boolean>>({});
  const mountedPaths = useRef(new Set<string>());
  const shown = useRef<Record<string, Inspection>>({});
  const eventKey = useRef('');
  // Cards whose backup's end arrived: an inspection's "running" no longer
  // keeps them from being inspected (it may have been made as the run ended).
  const endSeen = useRef(new Set<string>());
  const nextEventLoad = useLoadNumber();
  const nextLocationsLoad = useLoadNumber();
  const nextCardsLoad = useLoadNumber();

  const put = useCallback((path: string, r: Inspection | null) => {
    const next = { ...shown.current };
    if (r) next[path] = r;
    else delete next[path];
    shown.current = next;
    setInspections(shown.current);
  }, []);

  // One walk of a card at a time: a change that arrives meanwhile asks for
  // one more walk once it answered, however many arrived.
  const inFlight = useRef(new Map<string, Promise<Inspection>>());
  const again = useRef(new Set<string>());
  const readingRef = useRef<(path: string) => boolean>(() => false);

  /** Asks for the card's inspection and shows it. */
  const inspect = useCallback(
    (path: string): Promise<Inspection> => {
      const running = inFlight.current.get(path);
      if (running) {
        again.current.add(path);
        return running;
      }
      const walk = (async () => {
        let r: Inspection;
        try {
          r = { report: await call('InspectCard', id, path) };
        } catch (e) {
          r = { error: errorText(e) };
        }
        inFlight.current.delete(path);
        // The result of a card unmounted meanwhile is dropped.
        if (mountedPaths.current.has(path)) put(path, r);
        // An inspection that no longer says "running" is the card's state
        // after its end: later changes need not look at it again.
        if ('report' in r && !r.report.running) endSeen.current.delete(path);
        if (again.current.delete(path) && mountedPaths.current.has(path) && !readingRef.current(path)) {
          void inspect(path);
        }
        return r;
      })();
      inFlight.current.set(path, walk);
      return walk;
    },
    [id, put],
  );

  /** Whether a backup reads the card: known from its figures, its start, or its last inspection. */
  const reading = useCallback(
    (path: string, trustReport = true) => {
      if (isBusy(path)) return true;
      const r = shown.current[path];
      return trustReport && !endSeen.current.has(path) && !!r && 'report' in r && r.report.running;
    },
    [isBusy],
  );
  readingRef.current = reading;

  const inspectIdle = useCallback(
    (paths: Iterable<string>, trustReport = true) => {
      for (const p of paths) if (!reading(p, trustReport)) void inspect(p);
    },
    [inspect, reading],
  );

  const loadEvent = useCallback(() => {
    const current = nextEventLoad();
    Promise.all([call('GetEventOverview', id), call('ListBackups', id)]).then(
      ([o, b]) => {
        if (!current()) return;
        setOverview(o);
        setBackups(list(b));
        setError('');
        // The event's minimum, Locations or state decide what a card
        // needs: its cards are inspected again when they changed.
        if (!o?.event) return;
        const key = inspectionKey(o.event);
        if (eventKey.current !== '' && eventKey.current !== key) inspectIdle(mountedPaths.current);
        eventKey.current = key;
      },
      (e: unknown) => {
        if (current()) setError(errorText(e));
      },
    );
  }, [id, nextEventLoad, inspectIdle]);

  const loadLocations = useCallback(() => {
    const current = nextLocationsLoad();
    call('ListLocations').then(
      (ls) => current() && setAllLocations(list(ls)),
      (e: unknown) => {
        if (current()) setError(errorText(e));
      },
    );
  }, [nextLocationsLoad]);

  /** Reads the inserted cards; inspects those new to the screen, and with everyAgain every idle one. */
  const loadCards = useCallback(
    (everyAgain: boolean, trustReport = true) => {
      const current = nextCardsLoad();
      call('MountedCards').then(
        (m) => {
          if (!current()) return;
          const vols = list(m);
          const before = mountedPaths.current;
          mountedPaths.current = new Set(vols.map((v) => v.path));
          for (const p of Object.keys(shown.current)) if (!mountedPaths.current.has(p)) put(p, null);
          for (const p of [...endSeen.current]) if (!mountedPaths.current.has(p)) endSeen.current.delete(p);
          setMounted(vols);
          const fresh = vols.map((v) => v.path).filter((p) => everyAgain || !before.has(p));
          inspectIdle(fresh, trustReport);
        },
        (e: unknown) => {
          if (current()) setError(errorText(e));
        },
      );
    },
    [nextCardsLoad, put, inspectIdle],
  );

  const loadAll = useCallback(
    (trustReport = true) => {
      loadEvent();
      loadLocations();
      loadCards(true, trustReport);
    },
    [loadEvent, loadLocations, loadCards],
  );

  useEffect(() => {
    loadAll();
  }, [loadAll]);

  const cardsOf = (cardId: number): string[] =>
    [...mountedPaths.current].filter((p) => {
      const r = shown.current[p];
      return !!r && 'report' in r && r.report.cardId === cardId && cardId > 0;
    });

  useChanges((c: Change) => {
    switch (c.kind) {
      case 'all':
        // Events were missed: a backup's end among them, so a card whose
        // last inspection said it was being backed up is inspected again
        // unless its figures say it still is.
        loadAll(false);
        return;
      case 'volumes':
        loadCards(false);
        return;
      case 'location':
        loadEvent();
        loadLocations();
        // Drives came or went: what each card can be copied to changed.
        if (c.locationId === 0) inspectIdle(mountedPaths.current);
        return;
      case 'card': {
        if (!touchesEvent(c, id)) return;
        loadEvent();
        // A card new to the catalogue learns its id from the inspection made
        // at its backup's end, which may still be under way (and say
        // "running"): the cards whose end was seen are looked at again too.
        const paths = new Set(cardsOf(c.cardId));
        for (const p of endSeen.current) if (mountedPaths.current.has(p)) paths.add(p);
        inspectIdle(paths);
        return;
      }
      case 'finished': {
        if (touchesEvent(c, id)) loadEvent();
        // Its end is what makes the card idle again: inspected now, unless
        // another backup of it still runs.
        const paths = c.path !== '' ? [c.path] : cardsOf(c.cardId);
        for (const p of paths) {
          endSeen.current.add(p);
          if (mountedPaths.current.has(p) && !isBusy(p)) void inspect(p);
        }
        return;
      }
      case 'event':
        if (touchesEvent(c, id)) loadEvent();
        return;
    }
  });

  const reload = useCallback(() => loadAll(), [loadAll]);

  const recheck = async (v: Volume) => {
    const name = cardName(v);
    // The backup reads it now; its end brings the fresh inspection.
    if (reading(v.path)) return;
    setRechecking((r) => ({ ...r, [v.path]: true }));
    try {
      const r = await inspect(v.path);
      if ('report' in r) {
        const b = reportBadge(r.report);
        toast(b.kind === 'ok' ? 'ok' : 'warn', `${name}: ${b.text}`);
      } else toast('error', `${name}: ${r.error}`);
    } finally {
      setRechecking((r) => ({ ...r, [v.path]: false }));
    }
  };

  return { overview, backups, mounted, allLocations, inspections, rechecking, error, setError, reload, recheck };
}
