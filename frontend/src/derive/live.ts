// Live figures of running backups: per event, per drive and for the
// progress panel.

import { progressFraction, speedText, timeLeft } from '../format';
import type { Backup, CardSummary, LocationView, Progress } from '../types';
import type { BackupGroup } from './cards';
import { list } from '../types';

export interface EventLive {
  cards: number;
  total: number;
  done: number;
  rate: number;
  estimating: boolean;
  percent: number;
  timeText: string;
}

/** The live figures of one event on the event list. */
export function eventLive(entries: Progress[]): EventLive {
  const { total, done, rate, negativeEta: estimating } = sums(entries);
  const pct = total > 0 ? Math.floor((done / total) * 100) : 0;
  const timeText =
    !estimating && rate > 0 ? timeLeft((total - done) / 1_000_000 / rate) : 'estimating…';
  return { cards: entries.length, total, done, rate, estimating, percent: pct, timeText };
}

// What running backups add up to: the bytes they hold and have done, and
// what the copying ones write now (a rate not yet measured counts nothing).
function sums(entries: Progress[]) {
  let total = 0;
  let done = 0;
  let rate = 0;
  let copying = 0;
  let waiting = 0;
  let negativeEta = false;
  for (const p of entries) {
    total += p.bytesTotal;
    done += progressFraction(p) * p.bytesTotal;
    if (p.phase === 'copying') {
      copying++;
      if (p.rateMBps > 0) rate += p.rateMBps;
      if (p.etaSeconds < 0) negativeEta = true;
    }
    if (p.phase === 'waiting') waiting++;
  }
  return { total, done, rate, copying, waiting, negativeEta };
}

export function groupByEvent(live: Record<number, Progress>): Map<number, Progress[]> {
  const out = new Map<number, Progress[]>();
  for (const p of Object.values(live)) {
    const l = out.get(p.eventId);
    if (l) l.push(p);
    else out.set(p.eventId, [p]);
  }
  return out;
}

/** Short text of one entry, used in card tiles and the backups table. */
export function liveText(p: Progress): string {
  if (p.phase === 'starting') return 'Starting…';
  if (p.phase === 'waiting') return p.queue > 0 ? `Waiting · #${p.queue} in line` : 'Waiting';
  const pct = Math.floor(progressFraction(p) * 100);
  return `${pct}% · ${p.etaSeconds < 0 ? 'estimating…' : timeLeft(p.etaSeconds)}`;
}

export interface PanelTotals {
  entries: Progress[];
  total: number;
  done: number;
  rate: number;
  estimating: boolean;
  timeText: string;
  copying: number;
  waiting: number;
}

/** Ordering and totals of the backup progress panel. */
/**
 * Each Location's live write speed over every backup copying to it now, in
 * MB/s; Locations no backup writes to are absent.
 */
export function liveDriveRates(live: Record<number, Progress>): Map<number, number> {
  const rates = new Map<number, number>();
  for (const p of Object.values(live)) {
    if (p.phase !== 'copying') continue;
    for (const l of list(p.locations)) {
      if (l.notResponding) continue;
      rates.set(l.locationId, (rates.get(l.locationId) ?? 0) + (l.mbps ?? 0));
    }
  }
  return rates;
}

/**
 * The card's pace beside the drives': what it gives while the reader is not
 * held back. Nothing once the whole card has been read or before it is known.
 */
export function cardPace(p: Progress): number {
  if (p.phase !== 'copying' || p.bytesDone >= p.bytesTotal) return 0;
  return p.cardReadMBps ?? 0;
}

export function panelTotals(input: Progress[]): PanelTotals {
  const entries = [...input].sort((a, b) => {
    const wa = a.phase === 'waiting' ? 1 : 0;
    const wb = b.phase === 'waiting' ? 1 : 0;
    if (wa !== wb) return wa - wb;
    if (a.queue !== b.queue) return a.queue - b.queue;
    return a.cardLabel.localeCompare(b.cardLabel);
  });
  const { total, done, rate, copying, waiting, negativeEta } = sums(entries);
  const estimating = copying === 0 || negativeEta;
  const timeText = !estimating && rate > 0 ? timeLeft((total - done) / 1_000_000 / rate) : '';
  return { entries, total, done, rate, estimating, timeText, copying, waiting };
}

/**
 * The speeds of a card's latest insertion that has them: its read rate,
 * and the slowest write and verification among its Locations (the ones that
 * set the pace); null when none were recorded.
 */
export function cardSpeed(
  backups: Backup[],
  cardId: number,
): { cardMBps: number; writeMBps: number; verifyMBps: number; perLocation: string[] } | null {
  const timed = backups.filter((b) => b.cardId === cardId && b.speed);
  if (timed.length === 0) return null;
  const ingest = Math.max(...timed.map((b) => b.ingestId));
  const runs = timed.filter((b) => b.ingestId === ingest);
  const slowest = (f: (b: Backup) => number) => {
    const v = runs.map(f).filter((x) => x > 0);
    return v.length > 0 ? Math.min(...v) : 0;
  };
  return {
    cardMBps: runs[0].speed?.cardMBps ?? 0,
    writeMBps: slowest((b) => b.speed?.writeMBps ?? 0),
    verifyMBps: slowest((b) => b.speed?.verifyMBps ?? 0),
    perLocation: runs.map(
      (b) => `${b.locationLabel}: ${speedText({ writeMBps: b.speed?.writeMBps, verifyMBps: b.speed?.verifyMBps })}`,
    ),
  };
}

export interface CardFigures {
  /** Files with the event's minimum of verified copies (or freed after having it). */
  backedUp: number;
  /** Verified copies per Location id. */
  verifiedAt: Record<string, number>;
}

/**
 * A card's counts as its tile and its dialog show them: what the overview
 * read, plus what its running backup recorded since. The overview carries
 * the run's own counts as of its reading, so only what came after is
 * added; figures older than the overview add nothing. Files count as
 * backed up once they have the minimum of verified copies, the measure of
 * safe to format, so the two never contradict each other.
 */
export function cardFigures(c: CardSummary, live?: Progress): CardFigures {
  let backedUp = c.files - c.filesBelowMinimum + c.freedFiles;
  const verifiedAt: Record<string, number> = { ...(c.verifiedAt ?? {}) };
  const seen = c.progress;
  if (live && seen && seen.ingestId === live.ingestId) {
    backedUp += Math.max(0, (live.filesAtMinimum ?? 0) - (seen.filesAtMinimum ?? 0));
    for (const [id, n] of Object.entries(live.verifiedAt ?? {})) {
      const more = n - (seen.verifiedAt?.[id] ?? 0);
      if (more > 0) verifiedAt[id] = (verifiedAt[id] ?? 0) + more;
    }
  }
  return { backedUp: Math.min(Math.max(backedUp, 0), c.files), verifiedAt };
}

/**
 * The copies verified on a Location as its tile shows them: what was read,
 * plus what each running backup recorded there since (the view carries each
 * one's count as of its reading).
 */
export function verifiedHere(l: LocationView, live: Progress[]): number {
  return l.verifiedFiles + since(l.id, live, (p) => p.verifiedAt, l.runVerified);
}

/** The bytes still queued for a Location, as verifiedHere counts its copies. */
export function queuedHere(l: LocationView, live: Progress[]): number {
  return Math.max(0, l.pendingBytes - since(l.id, live, (p) => p.finishedBytesAt, l.runFinishedBytes));
}

// What the running backups recorded at Location id since the view's reading.
function since(
  id: number,
  live: Progress[],
  of: (p: Progress) => Record<string, number> | undefined,
  read: Record<string, number> | undefined,
): number {
  let n = 0;
  for (const p of live) {
    const more = (of(p)?.[String(id)] ?? 0) - (read?.[String(p.ingestId)] ?? 0);
    if (more > 0) n += more;
  }
  return n;
}

/**
 * The verified copies of a card on one Location as its backups row shows
 * them: the rows as read, plus what its running backup recorded since.
 */
export function groupVerified(g: BackupGroup, live?: Progress): number {
  const run = live && g.runs.find((r) => r.ingestId === live.ingestId);
  if (!live || !run) return g.verified;
  const more = (live.verifiedAt?.[String(run.locationId)] ?? 0) - (run.runVerified ?? 0);
  return Math.min(g.files, g.verified + Math.max(0, more));
}
