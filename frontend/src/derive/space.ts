// The space dialog: what may be removed from a drive, and its wording.

import { plural } from '../format';
import type { SpaceCandidate, SpacePlan } from '../types';
import { list } from '../types';
import { verifiedCopies } from './wording';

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
