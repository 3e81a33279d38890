import { describe, expect, it } from 'vitest';
import {
  compactPayload,
  displayName,
  fold,
  folderLabel,
  formatRate,
  formatSize,
  formatTime,
  percent,
  plural,
  progressFraction,
  relativeToRoot,
  timeLeft,
} from '../src/format';

describe('formatSize', () => {
  it.each([
    [999, '999 B'],
    [1000, '1.0 KB'],
    [1_234_567, '1.2 MB'],
    [123_456_789, '123 MB'],
    [100_000, '100 KB'],
    [99_960, '100 KB'],
    [1_500_000_000_000_000, '1500 TB'],
    [0, '0 B'],
    [-5, '0 B'],
    [undefined, '0 B'],
    [Number.NaN, '0 B'],
  ])('%s bytes → %s', (n, want) => {
    expect(formatSize(n as number)).toBe(want);
  });
});

describe('timeLeft', () => {
  it.each([
    [undefined, ''],
    [-1, ''],
    [Number.POSITIVE_INFINITY, ''],
    [0, 'a few seconds left'],
    [9.9, 'a few seconds left'],
    [12, '10 s left'],
    [12.5, '15 s left'],
    [30.5, '30 s left'],
    [61, 'about 1 min left'],
    [89, 'about 1 min left'],
    [90, 'about 2 min left'],
    [3_570, 'about 60 min left'],
    [3_600, 'about 1 h left'],
    [3_629, 'about 1 h left'],
    [5_430, 'about 1 h 31 min left'],
    [7_230, 'about 2 h 1 min left'],
  ])('%s s → %j', (s, want) => {
    expect(timeLeft(s as number)).toBe(want);
  });

  it('rounds halves away from zero (30.5 minutes → 31)', () => {
    expect(timeLeft(30.5 * 60)).toBe('about 31 min left');
  });
});

describe('formatRate', () => {
  it.each([
    [undefined, ''],
    [0, ''],
    [-3, ''],
    [0.04, '0.0 MB/s'],
    [42.26, '42.3 MB/s'],
    [99.9, '99.9 MB/s'],
    [100, '100 MB/s'],
    [312.6, '313 MB/s'],
  ])('%s → %j', (r, want) => {
    expect(formatRate(r as number)).toBe(want);
  });
});

describe('percent', () => {
  it.each([
    [1, 3, 33],
    [2, 3, 67],
    [5, 4, 100],
    [3, 0, 0],
    [3, -1, 0],
  ])('%s of %s → %s', (a, b, want) => {
    expect(percent(a, b)).toBe(want);
  });
});

describe('progressFraction', () => {
  const base = { bytesDone: 0, bytesFinished: 0, bytesTotal: 0, filesDone: 0, filesTotal: 0 };
  it.each([
    ['reading and finishing count half each', { bytesDone: 100, bytesFinished: 50, bytesTotal: 100 }, 0.75],
    ['capped at one', { bytesDone: 300, bytesFinished: 300, bytesTotal: 100 }, 1],
    ['files when there are no bytes', { filesDone: 1, filesTotal: 4 }, 0.25],
    ['nothing known', {}, 0],
  ])('%s', (_name, p, want) => {
    expect(progressFraction({ ...base, ...p })).toBeCloseTo(want);
  });
});

describe('fold', () => {
  it('drops accents and case so "cafe" finds "Café Lumière"', () => {
    expect(fold('Café Lumière').includes(fold('cafe'))).toBe(true);
    expect(fold('ÉLAN Ñandú')).toBe('elan nandu');
  });
});

describe('small texts', () => {
  it('formats times locally, keeps unreadable text, shows nothing for empty', () => {
    expect(formatTime('')).toBe('');
    expect(formatTime('not a time')).toBe('not a time');
    const t = '2026-03-01T10:20:30.123456789Z';
    expect(formatTime(t)).toBe(new Date(Date.parse(t)).toLocaleString());
  });

  it.each([
    ['/Volumes/T7/Shoot', 'T7 / Shoot'],
    ['/Volumes/T7/', 'Volumes / T7'],
    ['/data', 'data'],
  ])('folder label of %s is %s', (p, want) => {
    expect(folderLabel(p)).toBe(want);
  });

  it('names a card by the last element of its path, else its volume name', () => {
    expect(displayName('/media/x/EOS_DIGITAL', 'vol')).toBe('EOS_DIGITAL');
    expect(displayName('', 'vol')).toBe('vol');
  });

  it.each([
    ['{"a": 1,  "b": [1, 2]}', '{"a":1,"b":[1,2]}'],
    ['null', ''],
    ['not json', 'not json'],
  ])('payload %s → %j', (p, want) => {
    expect(compactPayload(p)).toBe(want);
  });

  it.each([
    ['/m/T7/Quillstow/a.jpg', '/m/T7', 'Quillstow/a.jpg'],
    ['/m/T7x/a.jpg', '/m/T7', '/m/T7x/a.jpg'],
    ['/m/T7/a.jpg', '', '/m/T7/a.jpg'],
  ])('path %s under %s → %s', (p, root, want) => {
    expect(relativeToRoot(p, root)).toBe(want);
  });
});

describe('plural', () => {
  it.each([
    [1, 'card', undefined, '1 card'],
    [0, 'card', undefined, '0 cards'],
    [1, 'copy', 'copies', '1 copy'],
    [2, 'failed copy', 'failed copies', '2 failed copies'],
  ])('%d %s', (n, word, many, want) => {
    expect(plural(n, word, many)).toBe(want);
  });
});
