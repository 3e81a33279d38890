// What the page says about verifying a drive (re-reading every copy) and
// repairing its copies from another drive or the card.

import { formatSize } from './format';

/** The payload of every "location:progress" event. */
export interface LocationJob {
  locationId: number;
  kind: 'verify' | 'repair';
  eventId: number;
  label: string;
  filesDone: number;
  filesTotal: number;
  bytesDone: number;
  bytesTotal: number;
  rateMBps: number;
  etaSeconds: number;
  currentFile: string;
  done: boolean;
  result?: VerifyOutcome | RepairOutcome | { error: string };
}

export interface VerifyOutcome {
  locationId: number;
  label: string;
  eventId: number;
  copies: number;
  bytes: number;
  read: number;
  matched: number;
  changed: number;
  missing: number;
  unreadable: number;
  cancelled: boolean;
  stopped: string;
  duration: string;
}

export interface RepairItem {
  copyId: number;
  file: string;
  path: string;
  repaired: boolean;
  source: string;
  reason: string;
}

export interface RepairOutcome {
  locationId: number;
  label: string;
  repaired: number;
  cancelled: boolean;
  items: RepairItem[] | null;
}

export interface RepairPlan {
  locationId: number;
  can: RepairItem[] | null;
  cannot: RepairItem[] | null;
}

export interface VerifyScope {
  locationId: number;
  eventId: number;
  copies: number;
  bytes: number;
}

const count = (n: number) => n.toLocaleString('en-US');
const copies = (n: number) => `${count(n)} ${n === 1 ? 'copy' : 'copies'}`;

/** "Verify all copies (re-read 24.3 GB)". */
export function verifyButtonText(scope: VerifyScope | null): string {
  if (!scope) return 'Verify all copies';
  if (scope.copies === 0) return 'Verify all copies (none verified yet)';
  return `Verify all copies (re-read ${formatSize(scope.bytes)})`;
}

/** The outcome of a verification in words. */
export function verifyResultText(r: VerifyOutcome): string {
  const problems: string[] = [];
  if (r.changed > 0) problems.push(`${copies(r.changed)} changed`);
  if (r.missing > 0) problems.push(`${count(r.missing)} missing`);
  if (r.unreadable > 0) problems.push(`${count(r.unreadable)} unreadable`);
  let text: string;
  if (problems.length > 0) {
    text = problems.join(', ');
  } else if (r.read === 0) {
    text = 'No copies were read';
  } else if (r.read === 1) {
    text = 'The 1 copy read back and matches';
  } else {
    text = `All ${count(r.read)} copies read back and match`;
  }
  if (r.cancelled) return `Cancelled after ${count(r.read)} of ${count(r.copies)} copies: ${lower(text)}`;
  if (r.stopped) return `Stopped after ${count(r.read)} of ${count(r.copies)} copies (${r.stopped}): ${lower(text)}`;
  return text;
}

function lower(s: string): string {
  return s.charAt(0).toLowerCase() + s.slice(1);
}

/** Whether the verification found anything wrong. */
export function verifyFoundProblems(r: VerifyOutcome): boolean {
  return r.changed + r.missing + r.unreadable > 0;
}

/** The outcome of a repair in words. */
export function repairResultText(r: RepairOutcome): string {
  const items = r.items ?? [];
  const failed = items.filter((i) => !i.repaired).length;
  const parts: string[] = [];
  const sources = [...new Set(items.filter((i) => i.repaired).map((i) => i.source))];
  const from = sources.length === 1 && sources[0] ? ` from ${sources[0]}` : '';
  if (r.repaired > 0) parts.push(`${copies(r.repaired)} repaired${from} and verified`);
  if (failed > 0) parts.push(`${count(failed)} could not be repaired`);
  if (parts.length === 0) return 'Nothing to repair';
  const text = parts.join(', ');
  return r.cancelled ? `Cancelled: ${lower(text)}` : text.charAt(0).toUpperCase() + text.slice(1);
}

/** "Repair from other drives (3)". */
export function repairButtonText(plan: RepairPlan): string {
  const n = (plan.can ?? []).length;
  return `Repair from other drives (${count(n)})`;
}

/** The line on a running job: "Verifying 12 of 454 files · 1.2 GB of 24.3 GB". */
export function jobProgressText(j: LocationJob): string {
  const what = j.kind === 'verify' ? 'Verifying' : 'Repairing';
  return `${what} ${count(j.filesDone)} of ${count(j.filesTotal)} ${j.filesTotal === 1 ? 'file' : 'files'} · ${formatSize(j.bytesDone)} of ${formatSize(j.bytesTotal)}`;
}

export function jobFraction(j: LocationJob): number {
  if (j.bytesTotal > 0) return Math.min(1, j.bytesDone / j.bytesTotal);
  if (j.filesTotal > 0) return j.filesDone / j.filesTotal;
  return 0;
}
