import { describe, expect, it } from 'vitest';
import { checkedAt, lastCheckText } from '../src/derive/lastcheck';

// Local times, as the tile shows them.
const now = new Date(2027, 0, 2, 18, 30);
const at = new Date(2027, 0, 2, 14, 2).toISOString();

describe('checkedAt', () => {
  it.each([
    [at, '14:02'],
    [new Date(2027, 0, 1, 9, 5).toISOString(), '1 Jan 09:05'],
    [new Date(2026, 11, 31, 23, 59).toISOString(), '31 Dec 2026 23:59'],
    ['not a time', 'not a time'],
  ])('%s', (when, text) => expect(checkedAt(when, now)).toBe(text));
});

describe('lastCheckText', () => {
  it.each([
    [{ at, copies: 299, differences: 0 }, false, 'checked 14:02: all 299 copies present'],
    [{ at, copies: 1, differences: 0 }, false, 'checked 14:02: its 1 copy is present'],
    [{ at, copies: 0, differences: 0 }, false, 'checked 14:02: no copies here yet'],
    [
      { at, copies: 299, differences: 1, missing: 1, changed: 0, unexpected: 0 },
      true,
      'checked 14:02: 1 of 299 copies missing',
    ],
    [
      { at, copies: 299, differences: 6, missing: 2, changed: 1, unexpected: 3 },
      true,
      'checked 14:02: 2 of 299 copies missing, 1 changed in size, 3 unexpected files',
    ],
    [
      { at, copies: 1, differences: 1, missing: 0, changed: 1, unexpected: 0 },
      true,
      'checked 14:02: 1 of 1 copy changed in size',
    ],
    [
      { at, copies: 299, differences: 1, missing: 0, changed: 0, unexpected: 1 },
      true,
      'checked 14:02: 1 unexpected file',
    ],
    // A check recorded before the counts by kind were kept.
    [{ at, copies: 299, differences: 4 }, true, 'checked 14:02: 4 differences found'],
  ])('%j', (c, bad, text) => expect(lastCheckText(c, now)).toEqual({ bad, text }));
});
