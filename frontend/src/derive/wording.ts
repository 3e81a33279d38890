// What the screens say: safe-to-format and problem wording, the event
// list's filter, the Locations and delete panels, and the toasts of events.

import { fold, formatSize, plural } from '../format';
import type { Discrepancy, EventListItem } from '../types';
import { list } from '../types';

/** "2 verified copies", "1 verified copy". */
export function verifiedCopies(n: number): string {
  return plural(n, 'verified copy', 'verified copies');
}

export interface FormatAnswer {
  safeToFormat: boolean;
  filesBelowMinimum: number;
  /** The fewest verified copies any file has, where known. */
  fewestVerified?: number;
}

/** The one answer that matters at an event: may this card be formatted? */
export function safeFormatText(a: FormatAnswer, minCopies: number): string {
  // What every file has, which may be more than the minimum.
  if (a.safeToFormat) return `Safe to format: every file has ${verifiedCopies(Math.max(minCopies, a.fewestVerified ?? 0))}`;
  const n = a.filesBelowMinimum;
  if (n > 0) {
    const verb = n === 1 ? 'has' : 'have';
    if (minCopies <= 1) return `Not safe to format yet: ${plural(n, 'file')} ${verb} no verified copy yet`;
    return `Not safe to format yet: ${plural(n, 'file')} ${verb} fewer than ${verifiedCopies(minCopies)}`;
  }
  return 'Not safe to format yet: it is being backed up';
}

/** "A", "A and B", "A, B and C". */
function namesText(names: string[]): string {
  if (names.length <= 1) return names.join('');
  return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

export interface CardFormatAnswer extends FormatAnswer {
  eventId: number;
  eventStatus: string;
  minCopies: number;
  formatMinCopies?: number;
  fewestCopies?: number;
  mostCopies?: number;
  backedUpIn?: { id: number; name: string }[] | null;
}

/**
 * The answer for an inserted card as a whole. A card back from an earlier
 * event (its copies made for another event than the one shown, or the one
 * shown no longer open) is told where they are, with the fewest verified
 * copies any of its files has ("at least" when some have more).
 */
export function cardFormatText(r: CardFormatAnswer): string {
  const events = list(r.backedUpIn);
  if (r.safeToFormat && events.length > 0 && (r.eventStatus !== 'open' || events.some((e) => e.id !== r.eventId))) {
    const n = r.fewestCopies ?? r.formatMinCopies ?? r.minCopies;
    const each = (r.mostCopies ?? n) > n ? `at least ${verifiedCopies(n)} each` : `${verifiedCopies(n)} each`;
    return `Safe to format: backed up in ${namesText(events.map((e) => e.name))}, ${each}`;
  }
  return safeFormatText({ ...r, fewestVerified: r.fewestVerified ?? r.fewestCopies }, r.formatMinCopies || r.minCopies);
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
 * A copy's error in words: the host's sentence where it made one, else the
 * raw text (older catalogues hold the check's raw codes).
 */
export function copyErrorText(error: string | undefined, sentence?: string): string {
  if (sentence) return sentence;
  if (!error) return '';
  return error.replace(/^location check: (missing|size_mismatch|hash_mismatch)$/, (_m, kind: string) =>
    `location check: ${kind === 'missing' ? 'file missing' : kind === 'size_mismatch' ? 'size changed' : 'content changed'}`,
  );
}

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

export function eventOption(e: { name: string; date: string; status: string }): string {
  return `${e.name} (${e.date})${e.status === 'closing' ? ' — closing' : e.status === 'closed' ? ' — closed' : ''}`;
}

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

export type ToastKind = 'ok' | 'warn' | 'error';

type Finished = {
  status: string;
  verified: number;
  failed: number;
  changedOnCard?: string[];
  historyNotes?: string[];
  reason?: string;
  cardRemoved?: boolean;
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
  // A card taken out: the sentence says what happened and what to do.
  if (f.cardRemoved && f.reason) return { kind: 'error', text: f.reason };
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

/** The toast of a drive that went away: a failure while a backup was writing to it. */
export function disconnectedToast(label: string, writing: boolean): { kind: ToastKind; text: string } {
  if (writing) return { kind: 'error', text: `${label} was disconnected during a backup: plug it in again` };
  return { kind: 'warn', text: `${label} disconnected` };
}

/** What a drive's failure toast turns into once the drive is back. */
export function driveBackText(c: { label: string; moved: boolean; rootPath: string }): string {
  return `${c.label} is back${c.moved ? ` (now at ${c.rootPath})` : ''} — checking its backups…`;
}

/** What a pulled card's toast turns into once it is inserted again. */
export function cardBackText(name: string): string {
  return `${name} is back: back it up to copy the files left`;
}

/** What a card's failed-copies toast turns into once its copies are all good. */
export function copiesRepairedText(label: string): string {
  return `${label}: every failed copy is made good`;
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
