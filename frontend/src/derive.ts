// Values the screens derive from back-end records, kept apart from the
// components so the rules can be tested on their own.

import { fold, formatSize, plural, progressFraction, slugFor, speedText, timeLeft } from './format';
import type {
  Backup,
  CardReport,
  Discrepancy,
  EventListItem,
  Progress,
  SpaceCandidate,
  SpacePlan,
  Volume,
} from './types';
import { list } from './types';

// ---- safe to format ------------------------------------------------------

/** "2 verified copies", "1 verified copy". */
export function verifiedCopies(n: number): string {
  return plural(n, 'verified copy', 'verified copies');
}

export interface FormatAnswer {
  safeToFormat: boolean;
  filesBelowMinimum: number;
}

/** The one answer that matters at an event: may this card be formatted? */
export function safeFormatText(a: FormatAnswer, minCopies: number): string {
  if (a.safeToFormat) return `Safe to format: every file has ${verifiedCopies(minCopies)}`;
  const n = a.filesBelowMinimum;
  if (n > 0) {
    return `Not safe to format yet: ${plural(n, 'file')} ${n === 1 ? 'has' : 'have'} fewer than ${verifiedCopies(minCopies)}`;
  }
  return 'Not safe to format yet: it is being backed up';
}

/**
 * Failed copies of a card whose files all keep the minimum elsewhere: said as
 * extra copies that failed, with the drives they failed on.
 */
export function extraFailedText(
  failedAt: Record<string, number> | null | undefined,
  locations: { id: number; label: string }[],
  minCopies: number,
): string {
  let failed = 0;
  const on: string[] = [];
  for (const [id, n] of Object.entries(failedAt ?? {})) {
    if (!(n > 0)) continue;
    failed += n;
    on.push(locations.find((l) => String(l.id) === id)?.label ?? `location ${id}`);
  }
  if (failed === 0) return '';
  return `${plural(failed, 'extra copy', 'extra copies')} failed on ${on.join(', ')}; every file still has ${verifiedCopies(minCopies)}`;
}

/**
 * What a card freed to make room keeps: "Freed: 1 verified copy left per
 * file, on C". The drives are those holding any of its verified copies.
 */
export function freedText(
  c: { fewestVerified?: number; verifiedAt: Record<string, number> | null },
  locations: { id: number; label: string }[],
): string {
  const n = c.fewestVerified ?? 0;
  const held = Object.entries(c.verifiedAt ?? {}).filter(([, k]) => k > 0);
  const on = locations.filter((l) => held.some(([id]) => id === String(l.id))).map((l) => l.label);
  for (const [id] of held) if (!locations.some((l) => String(l.id) === id)) on.push(`location ${id}`);
  if (n === 0) {
    return on.length > 0
      ? `Freed: some files have no verified copy left; the others are on ${on.join(', ')}`
      : 'Freed: no verified copy left';
  }
  return `Freed: ${verifiedCopies(n)} left per file, on ${on.join(', ')}`;
}

/** A copy's error in words; older catalogues hold the check's raw codes. */
export function copyErrorText(error: string | undefined): string {
  if (!error) return '';
  return error.replace(/^location check: (missing|size_mismatch|hash_mismatch)$/, (_m, kind: string) =>
    `location check: ${kind === 'missing' ? 'file missing' : kind === 'size_mismatch' ? 'size changed' : 'content changed'}`,
  );
}

/** The audit banner for a broken chain, without saying "broken" twice. */
export function auditBrokenText(message: string): string {
  const at = /^audit chain broken at seq (\d+)$/.exec(message);
  if (at) return `Audit chain broken at entry ${at[1]}`;
  const rest = message.replace(/^audit chain broken:?\s*/, '');
  return rest ? `Audit chain broken: ${rest}` : 'Audit chain broken';
}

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
  /** What the backup copies from the card to the chosen online Locations. */
  copyBytes: number;
  /** The chosen Locations already hold every file: nothing would be copied. */
  nothingToCopy: string;
  canStart: boolean;
}

/**
 * The automatic choice as the dialog ticks it: only drives that are online
 * and have room for what they lack of the card, so a drive badged "Not
 * enough space" is never ticked.
 */
export function autoChoice(report: CardReport): number[] {
  const room = new Set(
    list(report.locations)
      .filter((l) => l.status.online && l.enough)
      .map((l) => l.id),
  );
  return list(report.auto?.locationIds).filter((id) => room.has(id));
}

/**
 * Why the automatic choice left an online drive out ("" for a drive it
 * took, and for an offline one, whose status already says why).
 */
export function autoLeftText(report: CardReport, id: number): string {
  const l = list(report.locations).find((o) => o.id === id);
  if (!l || !l.status.online || autoChoice(report).includes(id)) return '';
  const reason = list(report.auto?.left).find((x) => x.locationId === id)?.reason;
  return `Left out: ${reason ?? (l.enough ? 'not chosen' : 'not enough free space')}`;
}

/**
 * The bytes a backup reads from the card for the chosen Locations (the
 * largest need among them: the card is read once for all of them), and,
 * when none of them lacks a file, why nothing would be copied.
 */
export function copyPlan(
  report: CardReport,
  selected: number[],
  mode: 'auto' | 'manual',
): { bytes: number; nothing: string } {
  const locations = list(report.locations);
  const chosen = locations.filter((l) => selected.includes(l.id) && l.status.online);
  const bytes = chosen.reduce((m, l) => Math.max(m, l.needBytes), 0);
  if (chosen.length === 0 || chosen.some((l) => l.needFiles > 0)) return { bytes, nothing: '' };
  let nothing = `Nothing to copy to the ${mode === 'auto' ? 'connected' : 'chosen'} drives`;
  const offline = locations.filter((l) => !l.status.online && l.needFiles > 0).map((l) => l.label);
  if (offline.length === 1) nothing += `; ${offline[0]} is offline: connect it to complete its copies`;
  if (offline.length > 1) nothing += `; ${offline.join(', ')} are offline: connect them to complete their copies`;
  return { bytes, nothing };
}

export function cardDerived(report: CardReport | null, c: CardChoice): CardDerived {
  if (!report) {
    return {
      selected: [],
      tooFewCopies: false,
      lackingSpace: false,
      ownerMissing: false,
      copyBytes: 0,
      nothingToCopy: '',
      canStart: false,
    };
  }
  const locations = list(report.locations);
  const selected =
    c.mode === 'auto'
      ? autoChoice(report)
      : locations.filter((l) => c.checked[l.id]).map((l) => l.id);
  const tooFewCopies = selected.length < report.minCopies;
  const lackingSpace = c.mode === 'manual' && locations.some((l) => c.checked[l.id] && !l.enough);
  const ownerMissing = report.needsOwner && !report.ownerLocked && c.owner.trim() === '';
  const plan = copyPlan(report, selected, c.mode);
  const canStart =
    report.canBackup &&
    selected.length > 0 &&
    plan.nothing === '' &&
    !lackingSpace &&
    (!tooFewCopies || c.acceptFewer) &&
    !ownerMissing &&
    !c.starting;
  return {
    selected,
    tooFewCopies,
    lackingSpace,
    ownerMissing,
    copyBytes: plan.bytes,
    nothingToCopy: plan.nothing,
    canStart,
  };
}

/** What an eject did, as the back end answered it. */
export interface Ejected {
  method?: string;
  why?: string;
}

/**
 * The toast after an eject: it says when the card was only unmounted (udisks
 * not there or not answering), and why.
 */
export function ejectedText(name: string, r: Ejected | null | undefined): string {
  if (r?.method !== 'umount') return `${name} ejected — safe to remove`;
  return `${name} unmounted — safe to remove${r.why ? ` (plain unmount: ${r.why})` : ''}`;
}

/** The card's folder below the event folder, for events with owner folders. */
export function cardFolder(owner: string, label: string, layout = 2): string {
  return `raw/${slugFor(layout, owner)}/${slugFor(layout, label)}`;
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
    !r.safeToFormat &&
    r.files > 0 &&
    (r.state === 'partial' || (r.state === 'new' && list(r.otherEvents).length === 0))
  );
}

export function reportBadge(r: CardReport): { kind: string; text: string } {
  if (r.running) return { kind: 'busy', text: 'Backing up…' };
  if (r.state === 'full') return { kind: 'ok', text: 'Already backed up' };
  if (r.safeToFormat) return { kind: 'ok', text: 'Safe to format' };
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
  /** Selected files that would keep fewer verified copies than their event requires. */
  belowMinimumFiles: number;
  belowMinimum: boolean;
  freeAfter: number;
  canDelete: boolean;
}

/**
 * belowConfirmed: the user agreed to go below the events' minimum; it is
 * asked for on its own, also when last copies are confirmed by name.
 */
export function spaceDerived(
  plan: SpacePlan | null,
  selection: Record<number, boolean>,
  confirm: string,
  deleting: boolean,
  belowConfirmed = false,
): SpaceDerived {
  const selected = list(plan?.candidates).filter((c) => selection[c.backupId]);
  const bytes = selected.reduce((s, c) => s + c.bytes, 0);
  const lastCopyFiles = selected.reduce((s, c) => s + c.lastCopyFiles, 0);
  const lastCopies = lastCopyFiles > 0;
  const belowMinimumFiles = selected.reduce((s, c) => s + (c.belowMinimumFiles ?? c.lastCopyFiles), 0);
  const belowMinimum = belowMinimumFiles > 0;
  const online = !!plan?.status?.online;
  const canDelete =
    online &&
    selected.length > 0 &&
    !deleting &&
    (!lastCopies || confirm === plan!.locationLabel) &&
    (!belowMinimum || belowConfirmed);
  return {
    selected,
    bytes,
    lastCopyFiles,
    lastCopies,
    belowMinimumFiles,
    belowMinimum,
    freeAfter: (plan?.status?.free ?? 0) + bytes,
    canDelete,
  };
}

/** "20 files will have 1 copy, fewer than the 2 this event requires". */
export function belowMinimumText(c: SpaceCandidate): string {
  const parts = list(c.belowMinimum)
    .filter((b) => b.files > 0)
    .map(
      (b) =>
        `${plural(b.files, 'file')} will have ${b.copiesLeft === 0 ? 'no copy' : plural(b.copiesLeft, 'copy', 'copies')}`,
    );
  if (parts.length === 0) return '';
  return `${parts.join(' and ')}, fewer than the ${c.minCopies ?? 1} this event requires`;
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
    case 'changed':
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

type Finished = {
  status: string;
  verified: number;
  failed: number;
  changedOnCard?: string[];
  historyNotes?: string[];
  reason?: string;
};

/** The toast at a backup's end; what the drives' ASC MHL histories do not hold is said after it. */
export function finishedToast(f: Finished): { kind: ToastKind; text: string } {
  const t = backupToast(f);
  const notes = f.historyNotes ?? [];
  if (notes.length === 0) return t;
  const said = notes.length <= 2 ? notes.join('; ') : `${notes.slice(0, 2).join('; ')} and ${notes.length - 2} more`;
  // Not capitalised: a note may begin with a file's name.
  return { kind: t.kind === 'ok' ? 'warn' : t.kind, text: `${t.text} — ${said}` };
}

function backupToast(f: Finished): { kind: ToastKind; text: string } {
  // The run's own words when it failed for a reason its copies do not carry.
  if (f.reason) return { kind: 'error', text: `Backup failed: ${f.reason}` };
  const changed = f.changedOnCard ?? [];
  if (changed.length > 0 && f.status !== 'cancelled') {
    const names = changed.length <= 3 ? changed.join(', ') : `${changed.slice(0, 3).join(', ')} and ${changed.length - 3} more`;
    const head =
      f.status === 'done'
        ? `Backup finished: ${f.verified} copies verified`
        : `Backup finished with ${plural(f.failed, 'failed copy', 'failed copies')}`;
    return {
      kind: f.status === 'done' ? 'warn' : 'error',
      text: `${head}. ${plural(changed.length, 'file')} changed on the card since its history was written: ${names}`,
    };
  }
  if (f.status === 'done') return { kind: 'ok', text: `Backup finished: ${f.verified} copies verified` };
  if (f.status === 'cancelled') return { kind: 'warn', text: 'Backup cancelled' };
  return { kind: 'error', text: `Backup finished with ${plural(f.failed, 'failed copy', 'failed copies')}` };
}

/** The toast after an ASC MHL export: the files written, one per drive. */
export function hashListsSavedText(paths: unknown): string | undefined {
  const written = Array.isArray(paths) ? (paths as string[]) : [];
  if (written.length === 0) return undefined;
  return `ASC MHL saved to ${written.join(', ')}`;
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
  if (n > 0) {
    return { kind: 'error', text: `${plural(n, 'difference')} found on a backup drive — review them in Locations${also}` };
  }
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
  if (found > 0) return { kind: 'error', text: `${plural(found, 'difference')} to review on ${l.label}${also}` };
  if (l.verifiedFiles > 0) return { kind: 'ok', text: `Quick check (names and sizes): all ${l.verifiedFiles} backed-up files are on ${l.label}${also}` };
  return { kind: 'ok', text: `No differences on ${l.label}${also}` };
}

export function cardsInserted(n: number): string {
  return `${n} card${n === 1 ? '' : 's'} inserted`;
}

/** Kept for the size column texts that read "x of y". */
export function ofText(done: number, total: number): string {
  return `${formatSize(done)} of ${formatSize(total)}`;
}

// ---- backups as a history -------------------------------------------------

/** One card on one Location: its runs newest first, and their sums. */
export interface BackupGroup {
  key: string;
  latest: Backup;
  runs: Backup[];
  status: string;
  files: number;
  bytes: number;
  verified: number;
  pending: number;
  failed: number;
  removed: number;
  running: boolean;
}

/**
 * Backups grouped by card and Location, the group with the newest run
 * first. A run that copied nothing (status up_to_date) is no backup and is
 * left out, and so is a group of nothing else. Each copy counts for the run
 * that last queued it, so the sums over the runs are the card's counts on
 * that Location, and a retry does not make the earlier run's copies vanish.
 */
export function groupBackups(backups: Backup[]): BackupGroup[] {
  const byKey = new Map<string, Backup[]>();
  for (const b of backups) {
    if (b.status === 'up_to_date') continue;
    const key = `${b.cardId}:${b.locationId}`;
    const runs = byKey.get(key);
    if (runs) runs.push(b);
    else byKey.set(key, [b]);
  }
  const groups: BackupGroup[] = [];
  for (const [key, runs] of byKey) {
    runs.sort((a, b) => b.ingestId - a.ingestId || b.id - a.id);
    const sum = (f: (b: Backup) => number) => runs.reduce((n, b) => n + f(b), 0);
    const g: BackupGroup = {
      key,
      latest: runs[0],
      runs,
      status: '',
      files: sum((b) => b.files),
      bytes: sum((b) => b.bytes),
      verified: sum((b) => b.verified),
      pending: sum((b) => b.pending),
      failed: sum((b) => b.failed),
      removed: sum((b) => b.removed),
      running: runs.some((b) => b.running),
    };
    const live = runs.filter((b) => b.files > 0 || b.running);
    if (runs.some((b) => b.status === 'copying')) g.status = 'copying';
    else if (live.length > 0 && live.every((b) => b.status === 'removed' || b.status === 'removing'))
      g.status = live[0].status;
    else if (g.failed > 0) g.status = 'failed';
    else if (g.pending > 0) g.status = 'incomplete';
    else g.status = 'verified';
    groups.push(g);
  }
  groups.sort(
    (a, b) =>
      b.latest.ingestId - a.latest.ingestId || a.latest.locationLabel.localeCompare(b.latest.locationLabel),
  );
  return groups;
}

/** Why the card dialog's start button is disabled, in words; '' when it is not. */
export function startBlocker(report: CardReport | null, d: CardDerived, acceptFewer: boolean): string {
  if (!report || !report.canBackup || d.canStart) return '';
  if (d.ownerMissing) return "Enter the card's owner first";
  if (d.selected.length === 0) return 'Choose at least one location';
  if (d.lackingSpace) return 'A chosen location does not have enough free space';
  if (d.tooFewCopies && !acceptFewer) return 'Tick “Back up anyway” to make fewer copies';
  return '';
}

// ---- audit details ----------------------------------------------------------

/** "minCopies" gives "Min copies". */
export function fieldLabel(key: string): string {
  const words = key
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .replace(/[_-]+/g, ' ')
    .toLowerCase()
    .trim();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

/**
 * An audit payload as labelled fields, in its own order; null when it is
 * not a JSON object (then it is shown as text). Lists of plain values are
 * joined; nested objects are written compactly.
 */
export function payloadFields(payload: string): [string, string][] | null {
  let v: unknown;
  try {
    v = JSON.parse(payload);
  } catch {
    return null;
  }
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return null;
  return Object.entries(v as Record<string, unknown>).map(([k, x]) => {
    let text: string;
    if (x === null) text = '—';
    else if (typeof x === 'string') text = x;
    else if (Array.isArray(x) && x.every((e) => e === null || typeof e !== 'object')) text = x.join(', ');
    else if (typeof x === 'object') text = JSON.stringify(x);
    else text = String(x);
    return [fieldLabel(k), text];
  });
}

/** The Location a connected drive was added as: its folder is on the drive. */
export function locationOnDrive<T extends { rootPath: string }>(drivePath: string, locations: T[]): T | undefined {
  return locations.find((l) => l.rootPath === drivePath || l.rootPath.startsWith(drivePath + '/'));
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
