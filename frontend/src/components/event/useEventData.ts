// What the event screen reads from the back end: the event's overview, its
// backups, the inserted cards with their inspections, and every Location.
// Reloaded on each change the page hears of, and by reload().

import { useCallback, useEffect, useRef, useState } from 'react';
import { call } from '../../api';
import { usePage, useLoadNumber } from '../../state';
import { errorText } from '../../format';
import { cardName, reportBadge } from '../../derive/cards';
import type { Inspection } from '../../derive/cards';
import type { Backup, EventOverview, LocationView, Volume } from '../../types';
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

export function useEventData(id: number): EventData {
  const { refresh, toast } = usePage();
  const [overview, setOverview] = useState<EventOverview | null>(null);
  const [backups, setBackups] = useState<Backup[]>([]);
  const [mounted, setMounted] = useState<Volume[]>([]);
  const [allLocations, setAllLocations] = useState<LocationView[]>([]);
  const [error, setError] = useState('');
  const [inspections, setInspections] = useState<Record<string, Inspection>>({});
  const [rechecking, setRechecking] = useState<Record<string, boolean>>({});
  const [tick, setTick] = useState(0);
  const mountedPaths = useRef(new Set<string>());
  const inspectRound = useRef(0);
  const shownRound = useRef(new Map<string, number>());
  const nextLoad = useLoadNumber();
  const reload = useCallback(() => setTick((n) => n + 1), []);

  useEffect(() => {
    const current = nextLoad();
    const mine = ++inspectRound.current;
    Promise.all([
      call('GetEventOverview', id),
      call('ListBackups', id),
      call('MountedCards'),
      call('ListLocations'),
    ]).then(
      ([o, b, m, ls]) => {
        if (!current()) return;
        const vols = list(m);
        mountedPaths.current = new Set(vols.map((v) => v.path));
        setOverview(o);
        setBackups(list(b));
        setMounted(vols);
        setAllLocations(list(ls));
        setError('');
        setInspections((prev) => {
          const next: Record<string, Inspection> = {};
          for (const v of vols) if (prev[v.path]) next[v.path] = prev[v.path];
          return next;
        });
        for (const v of vols) {
          call('InspectCard', id, v.path).then(
            (r) => store(v.path, { report: r }),
            (e: unknown) => store(v.path, { error: errorText(e) }),
          );
        }
      },
      (e: unknown) => {
        if (current()) setError(errorText(e));
      },
    );
    function store(path: string, r: Inspection) {
      // Results of cards unmounted meanwhile are dropped, and so is a result
      // older than the one already shown for that card.
      if (!mountedPaths.current.has(path)) return;
      if ((shownRound.current.get(path) ?? 0) > mine) return;
      shownRound.current.set(path, mine);
      setInspections((prev) => ({ ...prev, [path]: r }));
    }
  }, [id, refresh, tick, nextLoad]);

  const recheck = async (v: Volume) => {
    const name = cardName(v);
    setRechecking((r) => ({ ...r, [v.path]: true }));
    try {
      const r = await call('InspectCard', id, v.path);
      if (mountedPaths.current.has(v.path)) {
        shownRound.current.set(v.path, inspectRound.current);
        setInspections((p) => ({ ...p, [v.path]: { report: r } }));
      }
      const b = reportBadge(r);
      toast(b.kind === 'ok' ? 'ok' : 'warn', `${name}: ${b.text}`);
    } catch (e) {
      toast('error', `${name}: ${errorText(e)}`);
    } finally {
      setRechecking((r) => ({ ...r, [v.path]: false }));
    }
  };

  return { overview, backups, mounted, allLocations, inspections, rechecking, error, setError, reload, recheck };
}
