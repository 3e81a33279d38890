// Values the screens derive from back-end records, kept apart from the
// components so the rules can be tested on their own.

import { fold, formatSize, plural, progressFraction, timeLeft } from './format';
import type {
  CardReport,
  Discrepancy,
  EventListItem,
  Progress,
  SpaceCandidate,
  SpacePlan,
  Volume,
} from './types';
import { list } from './types';

// ---- live progress -------------------------------------------------------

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
  let total = 0;
  let done = 0;
  let rate = 0;
  let estimating = false;
  for (const p of entries) {
    total += p.bytesTotal;
    done += progressFraction(p) * p.bytesTotal;
    if (p.phase === 'copying') {
      rate += Math.max(0, p.rateMBps);
      if (p.etaSeconds < 0) estimating = true;
    }
  }
  const pct = total > 0 ? Math.floor((done / total) * 100) : 0;
  const timeText =
    !estimating && rate > 0 ? timeLeft((total - done) / 1_000_000 / rate) : 'estimating…';
  return { cards: entries.length, total, done, rate, estimating, percent: pct, timeText };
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
  const estimating = copying === 0 || negativeEta;
  const timeText = !estimating && rate > 0 ? timeLeft((total - done) / 1_000_000 / rate) : '';
  return { entries, total, done, rate, estimating, timeText, copying, waiting };
}

// ---- event list ----------------------------------------------------------

export const STATUSES = ['open', 'closing', 'closed'] as const;

export interface EventFilterResult {
  counts: { all: number; open: number; closing: number; closed: number };
  shown: EventListItem[];
}

export function filterEvents(
  events: EventListItem[],
  search: string,
  status: string,
): EventFilterResult {
  const q = fold(search.trim());
  const matches = q === '' ? events : events.filter((e) => fold(e.name).includes(q));
  const counts = { all: matches.length, open: 0, closing: 0, closed: 0 };
  for (const e of matches) {
    if (e.status === 'open' || e.status === 'closing' || e.status === 'closed') counts[e.status]++;
  }
  const shown = status ? matches.filter((e) => e.status === status) : matches;
  return { counts, shown };
}

export function noMatchText(search: string, status: string): string {
  const q = search.trim();
  return `No ${status ? status + ' ' : ''}events${q ? ` matching “${q}”` : ''}.`;
}

export function eventsView(stored: string | null): 'tiles' | 'list' {
  return stored === 'list' ? 'list' : 'tiles';
}

// ---- card dialog ---------------------------------------------------------

export interface CardChoice {
  mode: 'auto' | 'manual';
  checked: Record<number, boolean>;
  acceptFewer: boolean;
  owner: string;
  starting: boolean;
}

export interface CardDerived {
  selected: number[];
  tooFewCopies: boolean;
  lackingSpace: boolean;
  ownerMissing: boolean;
  canStart: boolean;
}

export function cardDerived(report: CardReport | null, c: CardChoice): CardDerived {
  if (!report) {
    return { selected: [], tooFewCopies: false, lackingSpace: false, ownerMissing: false, canStart: false };
  }
  const locations = list(report.locations);
  const selected =
    c.mode === 'auto'
      ? [...list(report.auto?.locationIds)]
      : locations.filter((l) => c.checked[l.id]).map((l) => l.id);
  const tooFewCopies = selected.length < report.minCopies;
  const lackingSpace = c.mode === 'manual' && locations.some((l) => c.checked[l.id] && !l.enough);
  const ownerMissing = report.needsOwner && !report.ownerLocked && c.owner.trim() === '';
  const canStart =
    report.canBackup &&
    selected.length > 0 &&
    !lackingSpace &&
    (!tooFewCopies || c.acceptFewer) &&
    !ownerMissing &&
    !c.starting;
  return { selected, tooFewCopies, lackingSpace, ownerMissing, canStart };
}

export function eventOption(e: { name: string; date: string; status: string }): string {
  return `${e.name} (${e.date})${e.status === 'closing' ? ' — closing' : ''}`;
}

// ---- frame: new-card rule -------------------------------------------------

export interface NewCardResult {
  offered: Set<string>;
  open: { path: string; name: string } | null;
}

/**
 * Decides which newly mounted card to offer. Cards mounted before the first
 * run are never offered; the set forgets cards that were unmounted.
 */
export function newCardRule(
  offered: Set<string>,
  mounted: Volume[],
  firstRun: boolean,
  dialogOpen: boolean,
): NewCardResult {
  const paths = new Set(mounted.map((v) => v.path));
  const next = new Set([...offered].filter((p) => paths.has(p)));
  if (firstRun) {
    for (const v of mounted) next.add(v.path);
    return { offered: next, open: null };
  }
  const fresh = mounted.filter((v) => !next.has(v.path));
  if (fresh.length === 0 || dialogOpen) return { offered: next, open: null };
  const v = fresh[0];
  next.add(v.path);
  return { offered: next, open: { path: v.path, name: cardName(v) } };
}

export function cardName(v: Volume): string {
  const parts = v.path.split('/').filter((p) => p !== '');
  return parts.length > 0 ? parts[parts.length - 1] : v.name;
}

// ---- event screen ----------------------------------------------------------

export type Inspection = { report: CardReport } | { error: string };

export function isUnbacked(r: CardReport): boolean {
  return (
    !r.running &&
    r.files > 0 &&
    (r.state === 'partial' || (r.state === 'new' && list(r.otherEvents).length === 0))
  );
}

export function reportBadge(r: CardReport): { kind: string; text: string } {
  if (r.running) return { kind: 'busy', text: 'Backing up…' };
  if (r.state === 'full') return { kind: 'ok', text: 'Already backed up' };
  if (r.state === 'partial') return { kind: 'warn', text: 'Partly backed up' };
  if (list(r.otherEvents).length > 0) return { kind: 'neutral', text: 'From another event' };
  return { kind: 'bad', text: 'Not backed up yet' };
}

export function unreadableText(names: string[]): string {
  const one = names.length === 1;
  return `Can't read ${names.join(', ')} — eject ${one ? 'it' : 'them'} and insert again to check ${one ? 'its' : 'their'} backup.`;
}

export function unbackedText(names: string[]): string {
  if (names.length === 1) return `${names[0]} is inserted but not backed up yet.`;
  return `${names.length} inserted cards are not backed up yet.`;
}

// ---- space dialog --------------------------------------------------------------

export interface SpaceDerived {
  selected: SpaceCandidate[];
  bytes: number;
  lastCopyFiles: number;
  lastCopies: boolean;
  freeAfter: number;
  canDelete: boolean;
}

export function spaceDerived(
  plan: SpacePlan | null,
  selection: Record<number, boolean>,
  confirm: string,
  deleting: boolean,
): SpaceDerived {
  const selected = list(plan?.candidates).filter((c) => selection[c.backupId]);
  const bytes = selected.reduce((s, c) => s + c.bytes, 0);
  const lastCopyFiles = selected.reduce((s, c) => s + c.lastCopyFiles, 0);
  const lastCopies = lastCopyFiles > 0;
  const online = !!plan?.status?.online;
  const canDelete =
    online &&
    selected.length > 0 &&
    !deleting &&
    (!lastCopies || confirm === plan!.locationLabel);
  return { selected, bytes, lastCopyFiles, lastCopies, freeAfter: (plan?.status?.free ?? 0) + bytes, canDelete };
}

export function removeErrorsText(errors: string[]): string {
  const lines = ['Some files could not be deleted:', ...errors.slice(0, 5)];
  if (errors.length > 5) lines.push(`…and ${errors.length - 5} more`);
  return lines.join('\n');
}

export function onlyCopyText(c: SpaceCandidate): string {
  const n = c.lastCopyFiles === c.files ? 'all' : String(c.lastCopyFiles);
  return `${n} file${c.lastCopyFiles === 1 ? '' : 's'} exist only here`;
}

// ---- locations screen ----------------------------------------------------------

export function keepSelection(
  selection: Record<number, boolean>,
  shown: Discrepancy[],
): Record<number, boolean> {
  const out: Record<number, boolean> = {};
  for (const d of shown) if (!d.acknowledgedAt && selection[d.id]) out[d.id] = true;
  return out;
}

export function kindText(kind: string): string {
  switch (kind) {
    case 'missing':
      return 'File missing';
    case 'size_mismatch':
      return 'Size changed';
    case 'hash_mismatch':
      return 'Content changed';
    case 'unexpected':
      return 'Unknown file';
    default:
      return kind;
  }
}

// ---- delete panel --------------------------------------------------------------

export function deleteText(s: {
  cards: number;
  backups: number;
  files: number;
  copies: number;
  differences: number;
  cardsKept: number;
}): string {
  let t = `This removes the event and all of its backup records: ${plural(s.cards, 'card')}, ${plural(s.backups, 'backup')}, ${s.files} files (${s.copies} copies)`;
  if (s.differences > 0) t += ` and ${s.differences} drive differences`;
  t += '.';
  if (s.cardsKept > 0) t += ` ${s.cardsKept} of the cards were also used in other events; those events are not affected.`;
  return t;
}

export function canDeleteEvent(typed: string, name: string, busy: boolean): boolean {
  return !busy && typed.trim() === name;
}

// ---- toasts from events ----------------------------------------------------------

export type ToastKind = 'ok' | 'warn' | 'error';

export function finishedToast(f: { status: string; verified: number; failed: number }): {
  kind: ToastKind;
  text: string;
} {
  if (f.status === 'done') return { kind: 'ok', text: `Backup finished: ${f.verified} copies verified` };
  if (f.status === 'cancelled') return { kind: 'warn', text: 'Backup cancelled' };
  return { kind: 'error', text: `Backup finished with ${f.failed} failed copies` };
}

export function connectedToast(c: { label: string; moved: boolean; rootPath: string }): string {
  return `${c.label} connected${c.moved ? ` (now at ${c.rootPath})` : ''} — checking its backups…`;
}

/** The leftovers of interrupted copies that a check removed. */
export function tempRemovedText(n: number): string {
  return `${n} unfinished temporary file${n === 1 ? '' : 's'} removed`;
}

export function checkedToast(c: {
  discrepancies: unknown[] | null;
  error?: string;
  tempFilesRemoved?: number;
}): { kind: ToastKind; text: string } | null {
  if (c.error) return { kind: 'error', text: `Location check failed: ${c.error}` };
  const n = list(c.discrepancies).length;
  const removed = c.tempFilesRemoved ?? 0;
  const also = removed > 0 ? ` · ${tempRemovedText(removed)}` : '';
  if (n > 0) return { kind: 'error', text: `${n} differences found on a backup drive — review them in Locations${also}` };
  if (removed > 0) return { kind: 'ok', text: `${tempRemovedText(removed)} from a backup drive` };
  return null;
}

/** The toast after a check asked for on the Locations screen. */
export function checkToast(
  found: number,
  l: { label: string; verifiedFiles: number },
  removed: number,
): { kind: ToastKind; text: string } {
  const also = removed > 0 ? ` · ${tempRemovedText(removed)}` : '';
  if (found > 0) return { kind: 'error', text: `${found} differences to review on ${l.label}${also}` };
  if (l.verifiedFiles > 0) return { kind: 'ok', text: `All ${l.verifiedFiles} backed-up files are on ${l.label}${also}` };
  return { kind: 'ok', text: `No differences on ${l.label}${also}` };
}

export function cardsInserted(n: number): string {
  return `${n} card${n === 1 ? '' : 's'} inserted`;
}

/** Kept for the size column texts that read "x of y". */
export function ofText(done: number, total: number): string {
  return `${formatSize(done)} of ${formatSize(total)}`;
}
