// Card rules: the card dialog's choices, the frame's new-card rule, the
// event screen's card badges, and a card's backups as a history.

import type { Backup, CardReport, EventListItem, EventRef, Volume } from '../types';
import { list } from '../types';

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
  /** What the removals of its runs deleted from the drive: files and bytes that were there. */
  removedFiles: number;
  removedBytes: number;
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
      removedFiles: sum((b) => (b.removedAt ? (b.removedFiles ?? 0) : 0)),
      removedBytes: sum((b) => (b.removedAt ? (b.removedBytes ?? 0) : 0)),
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

/** The Location a connected drive was added as: its folder is on the drive. */
export function locationOnDrive<T extends { rootPath: string }>(drivePath: string, locations: T[]): T | undefined {
  return locations.find((l) => l.rootPath === drivePath || l.rootPath.startsWith(drivePath + '/'));
}

/** The events holding an inspected card's files, newest first: those named, and its own when it knows them. */
export function cardHolders(r: CardReport): EventRef[] {
  const out = list(r.otherEvents).filter((e) => e.id !== r.eventId);
  if (r.cardId > 0 && r.state !== 'new') out.push({ id: r.eventId, name: '', status: r.eventStatus });
  return out.sort((a, b) => b.id - a.id);
}

/**
 * The event a card dialog offers first, 0 for none. holders: the events
 * holding the card (null while unknown); safe: the card as a whole may be
 * formatted. The event on screen when it holds the card; else the newest
 * open one that holds it; else, for a card with nothing left to copy, the
 * newest that holds it (a closed one shows that, with no copy offered);
 * else the event on screen; else one that holds it; else the first open
 * event that has drives. An event without drives (the examples) is never
 * chosen unless it is on screen.
 */
export function chooseCardEvent(
  events: EventListItem[],
  screen: number,
  holders: EventRef[] | null,
  safe: boolean,
): number {
  const byId = new Map(events.map((e) => [e.id, e]));
  const onScreen = byId.get(screen);
  const shown = onScreen && onScreen.status !== 'closed' ? onScreen.id : 0;
  const held = list(holders)
    .map((h) => byId.get(h.id))
    .filter((e): e is EventListItem => !!e)
    .sort((a, b) => b.id - a.id);
  if (shown && held.some((e) => e.id === shown)) return shown;
  const openHolder = held.find((e) => e.status === 'open');
  if (openHolder) return openHolder.id;
  if (safe && held.length > 0) return held[0].id;
  if (shown) return shown;
  if (held.length > 0) return held[0].id;
  return events.find((e) => e.status === 'open' && list(e.locationIds).length > 0)?.id ?? 0;
}
