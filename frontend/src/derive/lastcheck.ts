// The line a drive's tile shows for its latest quick check: when it ran and
// what it found ("checked 14:02: all 299 copies present").

import { plural } from '../format';
import type { LastCheck } from '../types';

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

/** "14:02" today, else "2 Jan 14:02", in local time. */
export function checkedAt(at: string, now: Date = new Date()): string {
  const t = new Date(at);
  if (Number.isNaN(t.getTime())) return at;
  const time = `${String(t.getHours()).padStart(2, '0')}:${String(t.getMinutes()).padStart(2, '0')}`;
  if (t.toDateString() === now.toDateString()) return time;
  const year = t.getFullYear() === now.getFullYear() ? '' : ` ${t.getFullYear()}`;
  return `${t.getDate()} ${MONTHS[t.getMonth()]}${year} ${time}`;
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
  const ofCopies = plural(c.copies, 'copy', 'copies');
  if (c.missing > 0) parts.push(`${c.missing} of ${ofCopies} missing`);
  if (c.changed > 0) parts.push(`${c.changed}${parts.length ? '' : ` of ${ofCopies}`} changed in size`);
  if (c.unexpected > 0) parts.push(plural(c.unexpected, 'unexpected file'));
  return { bad: true, text: `${when}: ${parts.join(', ')}` };
}
