// The line a drive's tile shows for its latest quick check: when it ran and
// what it found ("checked 14:02: all 299 copies present").

import { plural } from '../format';
import type { LastCheck } from '../types';

/** "14:02" today, else "2 Jan 14:02" (in the local time and language). */
export function checkedAt(at: string, now: Date = new Date()): string {
  const t = new Date(at);
  if (Number.isNaN(t.getTime())) return at;
  const time = t.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  if (t.toDateString() === now.toDateString()) return time;
  return `${t.toLocaleDateString(undefined, { day: 'numeric', month: 'short' })} ${time}`;
}

export function lastCheckText(c: LastCheck, now: Date = new Date()): { bad: boolean; text: string } {
  const when = `checked ${checkedAt(c.at, now)}`;
  if (c.differences === 0) {
    if (c.copies === 0) return { bad: false, text: `${when}: no copies here yet` };
    if (c.copies === 1) return { bad: false, text: `${when}: its 1 copy is present` };
    return { bad: false, text: `${when}: all ${c.copies} copies present` };
  }
  if (c.missing === undefined || c.changed === undefined || c.unexpected === undefined) {
    return { bad: true, text: `${when}: ${plural(c.differences, 'difference')} found` };
  }
  const parts: string[] = [];
  const ofCopies = c.copies === 1 ? 'the 1 copy' : `${c.copies} copies`;
  if (c.missing > 0) parts.push(`${c.missing} of ${ofCopies} missing`);
  if (c.changed > 0) parts.push(`${c.changed}${parts.length ? '' : ` of ${ofCopies}`} changed in size`);
  if (c.unexpected > 0) parts.push(plural(c.unexpected, 'unexpected file'));
  return { bad: true, text: `${when}: ${parts.join(', ')}` };
}
