import { describe, expect, it } from 'vitest';
import { auditBrokenText } from '../src/derive/audit';
import { autoChoice, cardHolders, chooseCardEvent, ejectedText, autoLeftText, cardDerived, isUnbacked, newCardRule, reportBadge, unbackedText, unreadableText } from '../src/derive/cards';
import { cardFigures, groupVerified, queuedHere, verifiedHere, eventLive, liveText, panelTotals, liveDriveRates, cardPace } from '../src/derive/live';
import { belowMinimumText, freedText, onlyCopyText, removeErrorsText, spaceDerived } from '../src/derive/space';
import { canDeleteEvent, cardBackText, cardFormatText, checkToast, checkedToast, connectedToast, copiesRepairedText, deleteText, disconnectedToast, driveBackText, eventOption, copyErrorText, eventsView, extraFailedText, filterEvents, finishedToast, keepSelection, noMatchText, safeFormatText } from '../src/derive/wording';
import type { BackupGroup } from '../src/derive/cards';
import type {
  Backup,
  CardReport,
  CardSummary,
  Discrepancy,
  LocationView,
  EventListItem,
  LocationOption,
  Progress,
  SpaceCandidate,
  SpacePlan,
  Volume,
} from '../src/types';
import { volume } from './fixtures';

function progress(p: Partial<Progress>): Progress {
  return {
    ingestId: 1,
    eventId: 1,
    cardId: 1,
    cardLabel: 'A',
    phase: 'copying',
    queue: 0,
    filesDone: 0,
    filesTotal: 10,
    bytesDone: 0,
    bytesFinished: 0,
    bytesTotal: 0,
    currentFile: '',
    failed: 0,
    rateMBps: 0,
    cardMBps: 0,
    etaSeconds: 0,
    limitedBy: '',
    volumePath: '',
    locations: null,
    ...p,
  };
}

describe('per-event live figures', () => {
  it('sums totals, done by the progress fraction, and copying rates', () => {
    const l = eventLive([
      progress({ ingestId: 1, bytesTotal: 200e6, bytesDone: 200e6, bytesFinished: 0, rateMBps: 10, etaSeconds: 5 }),
      progress({ ingestId: 2, bytesTotal: 100e6, bytesDone: 100e6, bytesFinished: 100e6, rateMBps: 20 }),
      progress({ ingestId: 3, phase: 'waiting', bytesTotal: 100e6, rateMBps: 50 }),
    ]);
    expect(l.cards).toBe(3);
    expect(l.total).toBe(400e6);
    expect(l.done).toBe(200e6);
    expect(l.rate).toBe(30);
    expect(l.percent).toBe(50);
    // 200 MB left at 30 MB/s is 6.7 s.
    expect(l.timeText).toBe('a few seconds left');
  });

  it('is estimating when a copying entry has no time yet, and ignores negative rates', () => {
    const l = eventLive([
      progress({ ingestId: 1, bytesTotal: 100, rateMBps: -1, etaSeconds: 100 }),
      progress({ ingestId: 2, bytesTotal: 100, rateMBps: 5, etaSeconds: -1 }),
    ]);
    expect(l.rate).toBe(5);
    expect(l.estimating).toBe(true);
    expect(l.timeText).toBe('estimating…');
  });

  it('takes the whole part of the percentage and is 0 without a total', () => {
    expect(eventLive([progress({ bytesTotal: 1000, bytesDone: 1000, bytesFinished: 999 })]).percent).toBe(99);
    expect(eventLive([progress({ bytesTotal: 0, filesDone: 5, filesTotal: 10 })]).percent).toBe(0);
  });
});

describe('live text of one entry', () => {
  it.each([
    [{ phase: 'starting' }, 'Starting…'],
    [{ phase: 'waiting', queue: 2 }, 'Waiting · #2 in line'],
    [{ phase: 'waiting', queue: 0 }, 'Waiting'],
    [{ bytesTotal: 100, bytesDone: 50, bytesFinished: 0, etaSeconds: -1 }, '25% · estimating…'],
    [{ bytesTotal: 100, bytesDone: 100, bytesFinished: 100, etaSeconds: 120 }, '100% · about 2 min left'],
  ])('%j → %s', (p, want) => {
    expect(liveText(progress(p as Partial<Progress>))).toBe(want);
  });
});

describe('progress panel', () => {
  it('lists waiting entries last, then by queue and label, and counts them', () => {
    const t = panelTotals([
      progress({ ingestId: 1, cardLabel: 'W', phase: 'waiting', queue: 1 }),
      progress({ ingestId: 2, cardLabel: 'B', queue: 0, etaSeconds: 10, rateMBps: 4 }),
      progress({ ingestId: 3, cardLabel: 'V', phase: 'waiting', queue: 2 }),
    ]);
    expect(t.entries.map((e) => e.cardLabel)).toEqual(['B', 'W', 'V']);
    expect(t.copying).toBe(1);
    expect(t.waiting).toBe(2);
    expect(t.estimating).toBe(false);
  });

  it('is estimating when nothing is copying', () => {
    expect(panelTotals([progress({ phase: 'starting' })]).estimating).toBe(true);
  });

  it('adds up the write speed of each drive over the backups copying to it', () => {
    const loc = (locationId: number, mbps: number, notResponding = false) => ({
      locationId,
      label: `L${locationId}`,
      busy: 0.5,
      mbps,
      notResponding,
    });
    const rates = liveDriveRates({
      1: progress({ ingestId: 1, locations: [loc(7, 120), loc(8, 80)] }),
      2: progress({ ingestId: 2, locations: [loc(7, 30.5), loc(9, 5, true)] }),
      3: progress({ ingestId: 3, phase: 'waiting', locations: [loc(10, 99)] }),
    });
    expect([...rates.entries()].sort()).toEqual([
      [7, 150.5],
      [8, 80],
    ]);
  });

  it('shows the pace of the card only while it is still being read', () => {
    const p = { bytesTotal: 100, bytesDone: 40, cardReadMBps: 250 };
    expect(cardPace(progress(p))).toBe(250);
    expect(cardPace(progress({ ...p, bytesDone: 100 }))).toBe(0);
    expect(cardPace(progress({ ...p, phase: 'starting' }))).toBe(0);
    expect(cardPace(progress({ ...p, cardReadMBps: undefined }))).toBe(0);
  });
});

describe('event list filtering', () => {
  const ev = (id: number, name: string, status: string) => ({ id, name, status }) as EventListItem;
  const events = [ev(1, 'Café Lumière', 'open'), ev(2, 'Cafeteria', 'closed'), ev(3, 'Wedding', 'closing')];

  it('folds accents and counts statuses over the name matches', () => {
    const r = filterEvents(events, '  cafe ', '');
    expect(r.shown.map((e) => e.id)).toEqual([1, 2]);
    expect(r.counts).toEqual({ all: 2, open: 1, closing: 0, closed: 1 });
    expect(filterEvents(events, 'cafe', 'closed').shown.map((e) => e.id)).toEqual([2]);
  });

  it.each([
    ['cafe', 'closing', 'No closing events matching “cafe”.'],
    ['', 'open', 'No open events.'],
    [' x ', '', 'No events matching “x”.'],
  ])('no match for %j in %j says %s', (q, s, want) => {
    expect(noMatchText(q, s)).toBe(want);
  });

  it.each([
    ['list', 'list'],
    ['tiles', 'tiles'],
    [null, 'tiles'],
    ['garbage', 'tiles'],
  ])('stored view %j selects %s', (stored, want) => {
    expect(eventsView(stored)).toBe(want);
  });
});

function option(id: number, enough = true, online = true): LocationOption {
  return {
    id,
    kind: 'drive',
    label: 'L' + id,
    volumeUuid: '',
    rootPath: '/v/' + id,
    solidState: true,
    checksOff: false,
    status: { online, free: 1e9, usable: 1e9, total: 2e9 },
    verifiedFiles: 0,
    pendingBytes: 0,
    failedCopies: 0,
    unackedDiscrepancies: 0,
    lowSpace: false,
    needBytes: 10,
    needFiles: 1,
    availableBytes: 1e9,
    queuedBytes: 0,
    enough,
  };
}

function report(r: Partial<CardReport>): CardReport {
  return {
    eventId: 1,
    eventStatus: 'open',
    volume: { path: '/v/CARD', name: 'CARD', uuid: '', capacity: 0, removable: true, internal: false, solidState: false },
    isCamera: true,
    cardId: 0,
    label: 'A',
    state: 'new',
    safeToFormat: false,
    filesBelowMinimum: 3,
    files: 3,
    bytes: 30,
    newFiles: 3,
    remainingFiles: 3,
    remainingBytes: 30,
    otherEvents: [],
    locations: [option(1), option(2, false), option(3)],
    auto: { locationIds: [3, 1] },
    minCopies: 2,
    canBackup: true,
    running: false,
    needsOwner: false,
    owner: '',
    ownerLocked: false,
    folder: 'CARD',
    ...r,
  };
}

describe('card dialog', () => {
  const choice = { mode: 'auto' as const, checked: {}, acceptFewer: false, owner: '', starting: false };

  it('auto mode selects the automatic choice in its order and can start', () => {
    const d = cardDerived(report({}), choice);
    expect(d.selected).toEqual([3, 1]);
    expect(d.canStart).toBe(true);
  });

  it('manual mode selects checked Locations in the report order', () => {
    const d = cardDerived(report({}), { ...choice, mode: 'manual', checked: { 3: true, 1: true } });
    expect(d.selected).toEqual([1, 3]);
    expect(d.canStart).toBe(true);
  });

  it.each([
    ['too few copies', { mode: 'manual', checked: { 1: true } }, {}, { tooFewCopies: true, canStart: false }],
    ['too few copies accepted', { mode: 'manual', checked: { 1: true }, acceptFewer: true }, {}, { tooFewCopies: true, canStart: true }],
    ['lacking space', { mode: 'manual', checked: { 1: true, 2: true } }, {}, { lackingSpace: true, canStart: false }],
    ['no room in auto', {}, { auto: { locationIds: null, warning: 'no location has room' } }, { canStart: false }],
    ['owner missing', { owner: '  ' }, { needsOwner: true }, { ownerMissing: true, canStart: false }],
    ['owner typed', { owner: 'Ana' }, { needsOwner: true }, { ownerMissing: false, canStart: true }],
    ['owner locked', {}, { needsOwner: true, ownerLocked: true, owner: 'Ana' }, { ownerMissing: false, canStart: true }],
    ['cannot back up', {}, { canBackup: false }, { canStart: false }],
    ['starting', { starting: true }, {}, { canStart: false }],
  ])('%s', (_name, c, r, want) => {
    const d = cardDerived(report(r as Partial<CardReport>), { ...choice, ...(c as object) });
    expect(d).toMatchObject(want);
  });

  it('auto never selects a drive without room for what it lacks, and says why it left it out', () => {
    const reason = 'not enough free space for what it lacks of this card';
    // A report that ticks the drive it badges "Not enough space" all the same.
    const r = report({ locations: [option(1), option(2, false), option(3)], auto: { locationIds: [3, 2, 1] } });
    const d = cardDerived(r, choice);
    expect(d.selected).toEqual([3, 1]);
    expect(autoChoice(r)).toEqual([3, 1]);
    expect(autoLeftText(r, 2)).toBe('Left out: not enough free space');
    expect(autoLeftText({ ...r, auto: { locationIds: [3, 1], left: [{ locationId: 2, reason }] } }, 2)).toBe(`Left out: ${reason}`);
    expect(autoLeftText(r, 3)).toBe('');
    expect(autoLeftText(report({ locations: [option(4, true, false)], auto: { locationIds: null } }), 4)).toBe('');
  });

  it('cannot start without a report', () => {
    expect(cardDerived(null, choice).canStart).toBe(false);
  });

  it('sizes the button by what the chosen online drives lack, and starts nothing when they lack nothing', () => {
    const held = (id: number, online = true) => ({ ...option(id, true, online), needBytes: 0, needFiles: 0 });
    const pulled = { ...option(2, true, false), label: 'Samsung T7 B', needBytes: 770e6, needFiles: 43 };
    const lacking = { ...option(3), needBytes: 5e6, needFiles: 2 };
    const cases: [string, LocationOption[], number[], 'auto' | 'manual', number, string][] = [
      ['one drive lacks files', [held(1), lacking], [1, 3], 'auto', 5e6, ''],
      [
        'the offline drive holds the only missing copies',
        [held(1), pulled, held(3)],
        [1, 3],
        'auto',
        0,
        'Nothing to copy to the connected drives; Samsung T7 B is offline: connect it to complete its copies',
      ],
      [
        'two offline drives',
        [held(1), pulled, { ...pulled, id: 4, label: 'LaCie' }],
        [1],
        'manual',
        0,
        'Nothing to copy to the chosen drives; Samsung T7 B, LaCie are offline: connect them to complete their copies',
      ],
      ['nothing anywhere', [held(1), held(3)], [1, 3], 'auto', 0, 'Nothing to copy to the connected drives'],
    ];
    for (const [name, locations, ids, mode, bytes, nothing] of cases) {
      const checked = Object.fromEntries(ids.map((i) => [i, true]));
      const d = cardDerived(report({ state: 'partial', locations, auto: { locationIds: ids } }), {
        ...choice,
        mode,
        checked,
        acceptFewer: true,
      });
      expect([name, d.copyBytes, d.nothingToCopy, d.canStart]).toEqual([name, bytes, nothing, nothing === '']);
    }
  });

  it('says when an eject was only a plain unmount, and why', () => {
    expect(ejectedText('EOS', { method: 'udisks' })).toBe('EOS ejected — safe to remove');
    expect(ejectedText('EOS', null)).toBe('EOS ejected — safe to remove');
    expect(ejectedText('EOS', { method: 'umount', why: 'udisks is not reachable' })).toBe(
      'EOS unmounted — safe to remove (plain unmount: udisks is not reachable)',
    );
  });

  it('marks closing events in the selector', () => {
    expect(eventOption({ name: 'Gala', date: '2026-05-01', status: 'closing' })).toBe('Gala (2026-05-01) — closing');
    expect(eventOption({ name: 'Gala', date: '2026-05-01', status: 'open' })).toBe('Gala (2026-05-01)');
  });
});

describe('new-card rule', () => {
  const vol = (path: string, name = 'V'): Volume => volume(path, name);

  it('offers nothing on the first run, then the first new card, then the next once closed', () => {
    let r = newCardRule(new Set(), [vol('/v/OLD')], true, false);
    expect(r.open).toBeNull();
    r = newCardRule(r.offered, [vol('/v/OLD'), vol('/v/A'), vol('/v/B')], false, false);
    expect(r.open).toEqual({ path: '/v/A', name: 'A' });
    // While A's dialog is open, B waits.
    const waiting = newCardRule(r.offered, [vol('/v/OLD'), vol('/v/A'), vol('/v/B')], false, true);
    expect(waiting.open).toBeNull();
    r = newCardRule(waiting.offered, [vol('/v/OLD'), vol('/v/A'), vol('/v/B')], false, false);
    expect(r.open?.path).toBe('/v/B');
  });

  it('forgets unmounted cards, so a card inserted again is offered again', () => {
    let r = newCardRule(new Set(), [vol('/v/A')], true, false);
    r = newCardRule(r.offered, [], false, false);
    expect(r.offered.size).toBe(0);
    r = newCardRule(r.offered, [vol('/v/A')], false, false);
    expect(r.open?.path).toBe('/v/A');
  });
});

describe('event screen', () => {
  it.each([
    ['partial', {}, true],
    ['new', {}, true],
    ['new', { otherEvents: [{ id: 2, name: 'X', status: 'open' }] }, false],
    ['new', { files: 0 }, false],
    ['new', { running: true }, false],
    ['full', {}, false],
    ['partial', { safeToFormat: true, filesBelowMinimum: 0 }, false],
  ])('a %s card %j counts as unbacked: %s', (state, extra, want) => {
    expect(isUnbacked(report({ state, ...(extra as Partial<CardReport>) }))).toBe(want);
  });

  it.each([
    [{ running: true }, 'Backing up…'],
    [{ state: 'full' }, 'Already backed up'],
    [{ state: 'partial' }, 'Partly backed up'],
    [{ state: 'partial', safeToFormat: true }, 'Safe to format'],
    [{ otherEvents: [{ id: 2, name: 'X', status: 'open' }] }, 'From another event'],
    [{}, 'Not backed up yet'],
  ])('badge of %j', (r, want) => {
    expect(reportBadge(report(r as Partial<CardReport>)).text).toBe(want);
  });

  it('names unreadable and unbacked cards', () => {
    expect(unreadableText(['A', 'B'])).toBe("Can't read A, B — eject them and insert again to check their backup.");
    expect(unreadableText(['A'])).toBe("Can't read A — eject it and insert again to check its backup.");
    expect(unbackedText(['A'])).toBe('A is inserted but not backed up yet.');
    expect(unbackedText(['A', 'B'])).toBe('2 inserted cards are not backed up yet.');
  });

  it('deletes only for the exact name, case included', () => {
    expect(canDeleteEvent(' Gala ', 'Gala', false)).toBe(true);
    expect(canDeleteEvent('gala', 'Gala', false)).toBe(false);
    expect(canDeleteEvent('Gala', 'Gala', true)).toBe(false);
  });

  it('summarises what a deletion removes', () => {
    expect(deleteText({ cards: 1, backups: 2, files: 5, copies: 10, differences: 0, cardsKept: 0 })).toBe(
      'This removes the event and all of its backup records: 1 card, 2 backups, 5 files (10 copies).',
    );
    expect(deleteText({ cards: 2, backups: 1, files: 5, copies: 10, differences: 3, cardsKept: 1 })).toBe(
      'This removes the event and all of its backup records: 2 cards, 1 backup, 5 files (10 copies) and 3 drive differences. 1 of the cards were also used in other events; those events are not affected.',
    );
  });
});

describe('space dialog', () => {
  const cand = (id: number, bytes: number, last: number, files = 4, below = last): SpaceCandidate => ({
    backupId: id,
    ingestId: 1,
    eventId: 1,
    eventName: 'E',
    eventDate: '2026-01-01',
    closedAt: '',
    cardLabel: 'A',
    startedAt: '',
    files,
    bytes,
    lastCopyFiles: last,
    otherLocations: [],
    suggested: below === 0,
    minCopies: 2,
    belowMinimumFiles: below,
    belowMinimum: below > 0 ? [{ copiesLeft: 1, files: below }] : [],
  });
  const plan = (online: boolean): SpacePlan => ({
    locationId: 1,
    locationLabel: 'Main SSD',
    status: { online, free: 100, usable: 100, total: 1000 },
    candidates: [cand(1, 50, 0), cand(2, 30, 2), cand(3, 20, 0, 4, 3)],
    suggestedBytes: 50,
    openEventBytes: 0,
  });

  // Last copies are confirmed by the drive's name, going below the minimum
  // on its own; last copies need both.
  it.each([
    ['safe selection', { 1: true }, '', false, true],
    ['nothing selected', {}, '', false, false],
    ['last copies without confirmation', { 2: true }, '', true, false],
    ['last copies with a label of other case', { 2: true }, 'main ssd', true, false],
    ['last copies confirmed by name only', { 2: true }, 'Main SSD', false, false],
    ['last copies confirmed', { 2: true }, 'Main SSD', true, true],
    ['below the minimum without confirmation', { 3: true }, '', false, false],
    ['below the minimum confirmed', { 3: true }, '', true, true],
  ])('%s', (_n, sel, confirm, below, want) => {
    expect(spaceDerived(plan(true), sel as Record<number, boolean>, confirm, false, below).canDelete).toBe(want);
  });

  it('counts the files a selection leaves below the minimum', () => {
    const d = spaceDerived(plan(true), { 1: true, 3: true }, '', false);
    expect(d.belowMinimumFiles).toBe(3);
    expect(d.belowMinimum).toBe(true);
    expect(d.lastCopies).toBe(false);
    expect(spaceDerived(plan(true), { 1: true }, '', false).belowMinimum).toBe(false);
  });

  it.each([
    [[{ copiesLeft: 1, files: 20 }], 2, '20 files will have 1 copy, fewer than the 2 this event requires'],
    [[{ copiesLeft: 1, files: 1 }], 2, '1 file will have 1 copy, fewer than the 2 this event requires'],
    [
      [
        { copiesLeft: 0, files: 3 },
        { copiesLeft: 2, files: 5 },
      ],
      3,
      '3 files will have no copy and 5 files will have 2 copies, fewer than the 3 this event requires',
    ],
    [[], 2, ''],
  ])('below the minimum in words: %j', (below, min, want) => {
    expect(belowMinimumText({ ...cand(1, 1, 0), minCopies: min, belowMinimum: below })).toBe(want);
  });

  it('sums the selection and refuses while offline or deleting', () => {
    const d = spaceDerived(plan(true), { 1: true, 2: true }, 'Main SSD', false);
    expect(d.bytes).toBe(80);
    expect(d.lastCopyFiles).toBe(2);
    expect(d.freeAfter).toBe(180);
    expect(spaceDerived(plan(false), { 1: true }, '', false).canDelete).toBe(false);
    expect(spaceDerived(plan(true), { 1: true }, '', true).canDelete).toBe(false);
  });

  it('shows five errors and counts the rest', () => {
    const errs = ['e1', 'e2', 'e3', 'e4', 'e5', 'e6', 'e7'];
    expect(removeErrorsText(errs)).toBe('Some files could not be deleted:\ne1\ne2\ne3\ne4\ne5\n…and 2 more');
    expect(removeErrorsText(['e1'])).toBe('Some files could not be deleted:\ne1');
  });

  it.each([
    [4, 4, 'all files exist only here'],
    [1, 4, '1 file exist only here'],
    [2, 4, '2 files exist only here'],
  ])('%s of %s last copies', (last, files, want) => {
    expect(onlyCopyText(cand(1, 1, last, files))).toBe(want);
  });
});

describe('locations review', () => {
  it('keeps only shown, unacknowledged selections', () => {
    const d = (id: number, acked = false) => ({ id, acknowledgedAt: acked ? 't' : undefined }) as Discrepancy;
    expect(keepSelection({ 1: true, 2: true, 3: true }, [d(1), d(2, true)])).toEqual({ 1: true });
  });
});

describe('toasts from back-end events', () => {
  it.each([
    [{ status: 'done', verified: 12, failed: 0 }, 'ok', 'Backup finished: 12 copies verified'],
    [{ status: 'cancelled', verified: 1, failed: 0 }, 'warn', 'Backup cancelled'],
    [{ status: 'failed', verified: 1, failed: 3 }, 'error', 'Backup finished with 3 failed copies'],
    [{ status: 'failed', verified: 1, failed: 1 }, 'error', 'Backup finished with 1 failed copy'],
    [
      { status: 'done', verified: 4, failed: 0, changedOnCard: ['DCIM/A.CR3'] },
      'warn',
      'Backup finished: 4 copies verified. 1 file changed on the card since its history was written: DCIM/A.CR3',
    ],
    [
      { status: 'failed', verified: 4, failed: 1, changedOnCard: ['a', 'b', 'c', 'd', 'e'] },
      'error',
      'Backup finished with 1 failed copy. 5 files changed on the card since its history was written: a, b, c and 2 more',
    ],
    [{ status: 'cancelled', verified: 0, failed: 0, changedOnCard: ['a'] }, 'warn', 'Backup cancelled'],
    [
      { status: 'done', verified: 6, failed: 0, historyNotes: ["the card's ASC MHL history is damaged: not copied to the drives"] },
      'warn',
      "Backup finished: 6 copies verified — the card's ASC MHL history is damaged: not copied to the drives",
    ],
    [
      { status: 'failed', verified: 2, failed: 1, historyNotes: ['a is left out', 'b is left out', 'c is left out'] },
      'error',
      'Backup finished with 1 failed copy — a is left out; b is left out and 1 more',
    ],
    [
      {
        status: 'failed',
        verified: 300,
        failed: 0,
        reason: "the catalogue's disk is full: 11,700 copies not recorded; free space on the system disk and insert the card again",
      },
      'error',
      "Backup failed: the catalogue's disk is full: 11,700 copies not recorded; free space on the system disk and insert the card again",
    ],
  ])('ingest finished %j', (f, kind, text) => {
    expect(finishedToast(f)).toEqual({ kind, text });
  });

  it('tells where a moved drive now is', () => {
    expect(connectedToast({ label: 'T7', moved: false, rootPath: '/m/T7' })).toBe('T7 connected — checking its backups…');
    expect(connectedToast({ label: 'T7', moved: true, rootPath: '/m/T7 1' })).toBe(
      'T7 connected (now at /m/T7 1) — checking its backups…',
    );
  });

  it('shows only the error when a check failed and found differences', () => {
    expect(checkedToast({ error: 'drive not responding', discrepancies: [{}] })).toEqual({
      kind: 'error',
      text: 'Location check failed: drive not responding',
    });
    expect(checkedToast({ discrepancies: [{}, {}] })?.text).toBe(
      '2 differences found on a backup drive — review them in Locations',
    );
    expect(checkedToast({ discrepancies: null })).toBeNull();
  });

  it('counts the temporary files a check removed', () => {
    expect(checkedToast({ discrepancies: [], tempFilesRemoved: 1 })).toEqual({
      kind: 'ok',
      text: '1 unfinished temporary file removed from a backup drive',
    });
    expect(checkedToast({ discrepancies: [{}], tempFilesRemoved: 3 })?.text).toBe(
      '1 difference found on a backup drive — review them in Locations · 3 unfinished temporary files removed',
    );
    const b = { label: 'Drive B', verifiedFiles: 4 };
    expect(checkToast(0, b, 0)).toEqual({ kind: 'ok', text: 'Quick check (names and sizes): all 4 backed-up files are on Drive B' });
    expect(checkToast(0, b, 2).text).toBe('Quick check (names and sizes): all 4 backed-up files are on Drive B · 2 unfinished temporary files removed');
    expect(checkToast(1, b, 0)).toEqual({ kind: 'error', text: '1 difference to review on Drive B' });
    expect(checkToast(0, { label: 'New', verifiedFiles: 0 }, 0).text).toBe('No differences on New');
  });
});

describe('safe to format', () => {
  it.each([
    [{ safeToFormat: true, filesBelowMinimum: 0 }, 2, 'Safe to format: every file has 2 verified copies'],
    [{ safeToFormat: true, filesBelowMinimum: 0 }, 1, 'Safe to format: every file has 1 verified copy'],
    [
      { safeToFormat: false, filesBelowMinimum: 43 },
      2,
      'Not safe to format yet: 43 files have fewer than 2 verified copies',
    ],
    // A minimum of one: no file is "fewer than 1".
    [{ safeToFormat: false, filesBelowMinimum: 1 }, 1, 'Not safe to format yet: 1 file has no verified copy yet'],
    [{ safeToFormat: false, filesBelowMinimum: 272 }, 1, 'Not safe to format yet: 272 files have no verified copy yet'],
    // What every file has, when it is more than the minimum.
    [{ safeToFormat: true, filesBelowMinimum: 0, fewestVerified: 3 }, 2, 'Safe to format: every file has 3 verified copies'],
    [{ safeToFormat: true, filesBelowMinimum: 0, fewestVerified: 0 }, 2, 'Safe to format: every file has 2 verified copies'],
    [{ safeToFormat: false, filesBelowMinimum: 0 }, 2, 'Not safe to format yet: it is being backed up'],
  ])('%j at a minimum of %d', (a, min, want) => {
    expect(safeFormatText(a, min)).toBe(want);
  });

  it.each([
    [{ fewestVerified: 1, verifiedAt: { 3: 20 } }, 'Freed: 1 verified copy left per file, on C'],
    [{ fewestVerified: 2, verifiedAt: { 1: 20, 3: 20 } }, 'Freed: 2 verified copies left per file, on A, C'],
    [{ fewestVerified: 1, verifiedAt: { 3: 20, 9: 1 } }, 'Freed: 1 verified copy left per file, on C, location 9'],
    [
      { fewestVerified: 0, verifiedAt: { 3: 4 } },
      'Freed: some files have no verified copy left; the others are on C',
    ],
    [{ fewestVerified: 0, verifiedAt: {} }, 'Freed: no verified copy left'],
  ])('a freed card: %j', (c, want) => {
    const locations = [
      { id: 1, label: 'A' },
      { id: 2, label: 'B' },
      { id: 3, label: 'C' },
    ];
    expect(freedText(c, locations)).toBe(want);
  });

  it('names the drives the extra copies failed on', () => {
    const locations = [
      { id: 1, label: 'Samsung T7 A' },
      { id: 3, label: 'Samsung T7 B' },
      { id: 10, label: 'LaCie' },
    ];
    expect(extraFailedText({ 3: 43 }, locations, 2)).toBe(
      '43 extra copies failed on Samsung T7 B; every file still has 2 verified copies',
    );
    expect(extraFailedText({ 3: 1 }, locations, 1)).toBe(
      '1 extra copy failed on Samsung T7 B; every file still has 1 verified copy',
    );
    expect(extraFailedText({ 10: 2, 3: 1 }, locations, 2)).toBe(
      '3 extra copies failed on Samsung T7 B, LaCie; every file still has 2 verified copies',
    );
    expect(extraFailedText({ 3: 0 }, locations, 2)).toBe('');
    expect(extraFailedText(null, locations, 2)).toBe('');
  });
});

describe('problem words', () => {
  it.each([
    ['audit chain broken at seq 40', 'Audit chain broken at entry 40'],
    ['audit chain broken: expected seq 4, found 6', 'Audit chain broken: expected seq 4, found 6'],
    ['the audit log ends at entry 40', 'Audit chain broken: the audit log ends at entry 40'],
  ])('audit %j', (m, want) => {
    expect(auditBrokenText(m)).toBe(want);
  });

  it.each([
    ['location check: size_mismatch', 'location check: size changed'],
    ['location check: missing', 'location check: file missing'],
    ['location check: hash_mismatch', 'location check: content changed'],
    ['location check: size changed: expected 2,000,007 bytes, found 10', 'location check: size changed: expected 2,000,007 bytes, found 10'],
    ['final check: hash mismatch: /x', 'final check: hash mismatch: /x'],
  ])('copy error %j', (e, want) => {
    expect(copyErrorText(e)).toBe(want);
  });

  it('takes the host\'s sentence for a copy error over its raw words', () => {
    expect(copyErrorText('write /v/A/x.part: No space left on device', 'the drive is full: free space on it')).toBe(
      'the drive is full: free space on it',
    );
    expect(copyErrorText(undefined, undefined)).toBe('');
  });

  // Each problem the photographer is told of, as a sentence with what to do.
  it.each([
    [
      'a card taken out mid-backup',
      finishedToast({
        status: 'failed',
        verified: 10,
        failed: 0,
        cardRemoved: true,
        reason: 'EOS_R6 was removed during the backup: insert it again to finish (272 files left)',
      }),
      { kind: 'error', text: 'EOS_R6 was removed during the backup: insert it again to finish (272 files left)' },
    ],
    ['the card back', { kind: 'ok', text: cardBackText('EOS_R6') }, { kind: 'ok', text: 'EOS_R6 is back: back it up to copy the files left' }],
    [
      'a drive pulled while written to',
      disconnectedToast('Drive A', true),
      { kind: 'error', text: 'Drive A was disconnected during a backup: plug it in again' },
    ],
    ['a drive pulled while idle', disconnectedToast('Drive A', false), { kind: 'warn', text: 'Drive A disconnected' }],
    [
      'the drive back',
      { kind: 'ok', text: driveBackText({ label: 'Drive A', moved: false, rootPath: '/m/A' }) },
      { kind: 'ok', text: 'Drive A is back — checking its backups…' },
    ],
    [
      'the drive back elsewhere',
      { kind: 'ok', text: driveBackText({ label: 'Drive A', moved: true, rootPath: '/m/A 1' }) },
      { kind: 'ok', text: 'Drive A is back (now at /m/A 1) — checking its backups…' },
    ],
    [
      'failed copies made good',
      { kind: 'ok', text: copiesRepairedText('EOS_R6-c3') },
      { kind: 'ok', text: 'EOS_R6-c3: every failed copy is made good' },
    ],
  ])('%s', (_what, got, want) => {
    expect(got).toEqual(want);
  });
});

describe('a card known across events', () => {
  const ev = (id: number, status: string, drives = true): EventListItem => ({
    id, name: `E${id}`, date: '2026-06-01', status, minCopies: 2, createdAt: '', locationIds: drives ? [1] : null, layout: 2,
    cards: 0, files: 0, bytes: 0, health: 'ok', problems: 0,
  });
  // 1, 2: examples (no drives); 3: the closed wedding; 4, 5: open events.
  const events = [ev(5, 'open'), ev(4, 'open'), ev(3, 'closed'), ev(2, 'open', false), ev(1, 'open', false)];
  const held = (...ids: number[]) => ids.map((id) => ({ id, name: `E${id}`, status: '' }));
  it.each([
    ['a safe card of a closed event, nothing on screen', 0, held(3), true, 3],
    ['a safe card of a closed event, another open on screen', 4, held(3), true, 3],
    ['held by an open event and the one on screen', 4, held(5, 4), false, 4],
    ['the newest open event holding it', 0, held(5, 4, 3), true, 5],
    ['photos to back up, an open event on screen', 4, held(3), false, 4],
    ['photos to back up, nothing on screen', 0, held(3), false, 3],
    ['a new card, an event on screen', 5, [], false, 5],
    ['a new card, nothing on screen: the first open event with drives', 0, [], false, 5],
    ['not yet known: a guess', 0, null, false, 5],
    ['an example on screen', 2, [], false, 2],
  ] as const)('%s', (_what, screen, holders, safe, want) => {
    expect(chooseCardEvent(events, screen, holders ? [...holders] : null, safe)).toBe(want);
  });

  it('never guesses an example event', () => {
    expect(chooseCardEvent(events.filter((e) => e.id <= 3), 0, [], false)).toBe(0);
  });

  it('a report names its own event among the holders only when it knows the card there', () => {
    const r = (state: string, cardId = 7) =>
      ({ eventId: 4, eventStatus: 'open', cardId, state, otherEvents: held(3, 5) }) as unknown as CardReport;
    expect(cardHolders(r('full')).map((e) => e.id)).toEqual([5, 4, 3]);
    expect(cardHolders(r('new')).map((e) => e.id)).toEqual([5, 3]);
    expect(cardHolders(r('new', 0)).map((e) => e.id)).toEqual([5, 3]);
  });

  const answer = (a: Partial<Parameters<typeof cardFormatText>[0]>) => ({
    eventId: 4, eventStatus: 'open', minCopies: 2, safeToFormat: true, filesBelowMinimum: 0, fewestCopies: 2, mostCopies: 2,
    backedUpIn: [{ id: 3, name: 'Clara & Tom — Wedding' }], ...a,
  });
  it.each([
    [{}, 'Safe to format: backed up in Clara & Tom — Wedding, 2 verified copies each'],
    [{ mostCopies: 3 }, 'Safe to format: backed up in Clara & Tom — Wedding, at least 2 verified copies each'],
    [{ fewestCopies: 3, mostCopies: 3 }, 'Safe to format: backed up in Clara & Tom — Wedding, 3 verified copies each'],
    [
      { backedUpIn: [{ id: 5, name: 'Party' }, { id: 4, name: 'Brunch' }, { id: 3, name: 'Wedding' }] },
      'Safe to format: backed up in Party, Brunch and Wedding, 2 verified copies each',
    ],
    [{ eventId: 3, eventStatus: 'closed' }, 'Safe to format: backed up in Clara & Tom — Wedding, 2 verified copies each'],
    [{ eventId: 3 }, 'Safe to format: every file has 2 verified copies'],
    [{ eventId: 3, fewestCopies: 3, mostCopies: 3 }, 'Safe to format: every file has 3 verified copies'],
    [
      { safeToFormat: false, filesBelowMinimum: 1, formatMinCopies: 3, fewestCopies: 0 },
      'Not safe to format yet: 1 file has fewer than 3 verified copies',
    ],
  ])('%j', (a, want) => {
    expect(cardFormatText(answer(a))).toBe(want);
  });
});

describe("a card's counts while its backup runs", () => {
  const summary = (c: Partial<CardSummary>): CardSummary => ({
    cardId: 1,
    label: 'A',
    files: 10,
    bytes: 100,
    backedUpFiles: 0,
    pendingCopies: 0,
    failedCopies: 0,
    verifiedAt: null,
    removedAt: null,
    freedFiles: 0,
    failedAt: null,
    state: 'partial',
    safeToFormat: false,
    filesBelowMinimum: 10,
    ...c,
  });
  // Read by the overview with 3 files at the minimum and the run's counts
  // as they were then.
  const read = summary({
    state: 'copying',
    filesBelowMinimum: 7,
    verifiedAt: { '1': 5, '2': 3 },
    progress: progress({ ingestId: 4, filesAtMinimum: 2, verifiedAt: { '1': 2, '2': 1 } }),
  });

  it.each([
    ['no live figures: the overview as read', undefined, 3, { '1': 5, '2': 3 }],
    ['only what the run recorded since is added', progress({ ingestId: 4, filesAtMinimum: 6, verifiedAt: { '1': 7, '2': 5 } }), 7, { '1': 10, '2': 7 }],
    ['a Location the overview had not counted yet', progress({ ingestId: 4, filesAtMinimum: 2, verifiedAt: { '1': 2, '2': 1, '3': 4 } }), 3, { '1': 5, '2': 3, '3': 4 }],
    ['figures older than the overview take nothing away', progress({ ingestId: 4, filesAtMinimum: 1, verifiedAt: { '1': 1 } }), 3, { '1': 5, '2': 3 }],
    ["another run's figures are not this one's", progress({ ingestId: 5, filesAtMinimum: 9, verifiedAt: { '1': 9 } }), 3, { '1': 5, '2': 3 }],
    ['never more files than the card has', progress({ ingestId: 4, filesAtMinimum: 40 }), 10, { '1': 5, '2': 3 }],
  ])('%s', (_name, live, backedUp, verifiedAt) => {
    expect(cardFigures(read, live)).toEqual({ backedUp, verifiedAt });
  });

  it('counts files with the minimum as backed up, as safe to format does, and freed ones', () => {
    // Every file has its minimum; extra copies are still pending.
    const safe = summary({ backedUpFiles: 7, pendingCopies: 292, safeToFormat: true, filesBelowMinimum: 0 });
    expect(cardFigures(safe).backedUp).toBe(10);
    expect(cardFigures(summary({ filesBelowMinimum: 4, freedFiles: 4 })).backedUp).toBe(10);
  });
});

describe('copies verified on a Location while backups run', () => {
  const view = (runVerified?: Record<string, number>) =>
    ({ id: 5, verifiedFiles: 20, runVerified }) as unknown as LocationView;
  it.each([
    ['nothing runs', view({ '4': 3 }), [], 20],
    ['what each run recorded since the view was read', view({ '4': 3 }), [progress({ ingestId: 4, verifiedAt: { '5': 8 } }), progress({ ingestId: 6, verifiedAt: { '5': 2, '7': 9 } })], 27],
    ['figures older than the view add nothing', view({ '4': 3 }), [progress({ ingestId: 4, verifiedAt: { '5': 1 } })], 20],
    ['a run the view did not know', view(), [progress({ ingestId: 4, verifiedAt: { '5': 4 } })], 24],
  ])('%s', (_name, l, live, want) => {
    expect(verifiedHere(l, live)).toBe(want);
  });
});

describe('bytes queued for a Location while backups run', () => {
  const view = { id: 5, pendingBytes: 1000, runFinishedBytes: { '4': 300 } } as unknown as LocationView;
  it.each([
    ['nothing runs', [], 1000],
    ['less what a run recorded since', [progress({ ingestId: 4, finishedBytesAt: { '5': 700 } })], 600],
    ['never below nothing', [progress({ ingestId: 9, finishedBytesAt: { '5': 5000 } })], 0],
  ])('%s', (_name, live, want) => {
    expect(queuedHere(view, live)).toBe(want);
  });
});

describe("a card's copies on one drive in the backups table while its backup runs", () => {
  const run = (ingestId: number, runVerified?: number) => ({ ingestId, locationId: 5, runVerified }) as unknown as Backup;
  const group = { runs: [run(4, 2), run(3)], verified: 12, files: 20 } as unknown as BackupGroup;
  it.each([
    ['nothing runs', undefined, 12],
    ['what the run recorded since the rows were read', progress({ ingestId: 4, verifiedAt: { '5': 6, '6': 9 } }), 16],
    ['figures older than the rows add nothing', progress({ ingestId: 4, verifiedAt: { '5': 1 } }), 12],
    ["another card's run", progress({ ingestId: 9, verifiedAt: { '5': 6 } }), 12],
    ['never more than the files', progress({ ingestId: 4, verifiedAt: { '5': 60 } }), 20],
  ])('%s', (_name, live, want) => {
    expect(groupVerified(group, live)).toBe(want);
  });
});
