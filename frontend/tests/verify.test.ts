import { describe, expect, test } from 'vitest';
import type { LocationJob, RepairOutcome, VerifyOutcome } from '../src/verify';
import { jobFraction, jobProgressText, repairResultText, verifyButtonText, verifyResultText } from '../src/verify';

const base: VerifyOutcome = {
  locationId: 1,
  label: 'Samsung T7 A',
  eventId: 0,
  copies: 1362,
  bytes: 24_300_000_000,
  read: 1362,
  matched: 1362,
  changed: 0,
  missing: 0,
  unreadable: 0,
  cancelled: false,
  stopped: '',
  duration: '4m2s',
};

describe('verification results in words', () => {
  test.each<[string, Partial<VerifyOutcome>, string]>([
    ['all match', {}, 'All 1,362 copies read back and match'],
    ['one copy', { copies: 1, read: 1, matched: 1 }, 'The 1 copy read back and matches'],
    ['changed and missing', { matched: 1359, changed: 2, missing: 1 }, '2 copies changed, 1 missing'],
    ['one changed', { matched: 1361, changed: 1 }, '1 copy changed'],
    ['unreadable', { matched: 1361, unreadable: 1 }, '1 unreadable'],
    ['cancelled', { read: 12, matched: 12, cancelled: true }, 'Cancelled after 12 of 1,362 copies: all 12 copies read back and match'],
    [
      'stopped',
      { read: 3, matched: 2, changed: 1, stopped: 'T7 stopped answering' },
      'Stopped after 3 of 1,362 copies (T7 stopped answering): 1 copy changed',
    ],
    ['nothing read', { copies: 0, read: 0, matched: 0 }, 'No copies were read'],
  ])('%s', (_name, change, want) => {
    expect(verifyResultText({ ...base, ...change })).toBe(want);
  });

  test('the button names what it re-reads', () => {
    expect(verifyButtonText({ locationId: 1, eventId: 0, copies: 1362, bytes: 24_300_000_000 })).toBe(
      'Verify all copies (re-read 24.3 GB)',
    );
    expect(verifyButtonText({ locationId: 1, eventId: 0, copies: 0, bytes: 0 })).toBe(
      'Verify all copies (none verified yet)',
    );
  });
});

describe('repair results in words', () => {
  const item = (repaired: boolean, source = '') => ({ copyId: 1, file: 'a', path: '/a', repaired, source, reason: '' });
  test.each<[string, RepairOutcome, string]>([
    [
      'one repaired',
      { locationId: 1, label: 'A', repaired: 1, cancelled: false, items: [item(true, 'Drive B')] },
      '1 copy repaired from Drive B and verified',
    ],
    [
      'from two places',
      { locationId: 1, label: 'A', repaired: 2, cancelled: false, items: [item(true, 'Drive B'), item(true, 'card C1')] },
      '2 copies repaired and verified',
    ],
    [
      'some not',
      { locationId: 1, label: 'A', repaired: 2, cancelled: false, items: [item(true), item(true), item(false)] },
      '2 copies repaired and verified, 1 could not be repaired',
    ],
    ['nothing', { locationId: 1, label: 'A', repaired: 0, cancelled: false, items: null }, 'Nothing to repair'],
    [
      'cancelled',
      { locationId: 1, label: 'A', repaired: 0, cancelled: true, items: [item(false)] },
      'Cancelled: 1 could not be repaired',
    ],
  ])('%s', (_name, r, want) => {
    expect(repairResultText(r)).toBe(want);
  });
});

test('progress of a running verification', () => {
  const j: LocationJob = {
    locationId: 1,
    kind: 'verify',
    eventId: 0,
    label: 'A',
    filesDone: 12,
    filesTotal: 1454,
    bytesDone: 1_200_000_000,
    bytesTotal: 24_300_000_000,
    rateMBps: 85,
    etaSeconds: 200,
    currentFile: 'DCIM/100CANON/IMG_0001.CR3',
    done: false,
  };
  expect(jobProgressText(j)).toBe('Verifying 12 of 1,454 files · 1.2 GB of 24.3 GB');
  expect(jobFraction(j)).toBeCloseTo(1.2 / 24.3);
  expect(jobFraction({ ...j, bytesTotal: 0, filesDone: 1, filesTotal: 4 })).toBe(0.25);
});
