// @vitest-environment jsdom
// The rules behind a page that reads at a glance: backups as a history,
// folder names that keep their letters, speeds and counts in words, why
// the start button waits, audit details as fields, and toasts that never
// lie over a dialog's buttons.
import { act, useEffect } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { plural, speedText } from '../src/format';
import { payloadFields } from '../src/derive/audit';
import { groupBackups, locationOnDrive, startBlocker } from '../src/derive/cards';
import type { CardDerived } from '../src/derive/cards';
import { cardSpeed } from '../src/derive/live';
import { PageStateProvider, usePage } from '../src/state';
import { Toasts } from '../src/components/Toasts';
import { Modal } from '../src/components/ui';
import type { Backup, CardReport } from '../src/types';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let seq = 0;
const backup = (over: Partial<Backup>): Backup => ({
  id: ++seq,
  ingestId: 1,
  eventId: 1,
  cardId: 1,
  cardLabel: 'A',
  volumeName: 'A',
  volumeUuid: '',
  locationId: 1,
  locationLabel: 'Red',
  destDir: '/d',
  chosenBy: 'auto',
  startedAt: '2026-05-01T10:00:00Z',
  ingestStatus: 'done',
  status: 'verified',
  running: false,
  files: 0,
  bytes: 0,
  verified: 0,
  verifiedBytes: 0,
  pending: 0,
  failed: 0,
  removed: 0,
  ...over,
});

describe('backups grouped by card and location', () => {
  it('puts a retry in front of the run it repaired and sums their copies', () => {
    const first = backup({ ingestId: 1, status: 'failed', files: 6, bytes: 600, verified: 6, failed: 0 });
    const retry = backup({ ingestId: 2, status: 'verified', files: 2, bytes: 200, verified: 2 });
    const blue = backup({ ingestId: 1, locationId: 2, locationLabel: 'Blue', files: 8, bytes: 800, verified: 8 });
    const empty = backup({ ingestId: 2, locationId: 2, locationLabel: 'Blue', status: 'up_to_date' });
    const groups = groupBackups([retry, empty, first, blue]);
    expect(groups.map((g) => [g.latest.id, g.runs.map((r) => r.id), g.status, g.verified, g.files, g.bytes])).toEqual([
      [retry.id, [retry.id, first.id], 'verified', 8, 8, 800],
      [blue.id, [blue.id], 'verified', 8, 8, 800],
    ]);
  });

  it('takes the state of all runs together', () => {
    const cases: [Partial<Backup>[], string][] = [
      [[{ status: 'verified', files: 2, verified: 2 }, { status: 'copying', running: true, files: 3, pending: 3 }], 'copying'],
      [[{ status: 'verified', files: 2, verified: 2 }, { status: 'failed', files: 1, failed: 1 }], 'failed'],
      [[{ status: 'incomplete', files: 2, pending: 2 }], 'incomplete'],
      [[{ status: 'removed', files: 2, removed: 2 }, { status: 'removed', files: 1, removed: 1 }], 'removed'],
      [[{ status: 'removed', files: 2, removed: 2 }, { status: 'verified', files: 1, verified: 1 }], 'verified'],
    ];
    for (const [runs, want] of cases) {
      const g = groupBackups(runs.map((r, i) => backup({ ingestId: i + 1, ...r })));
      expect(g.map((x) => x.status)).toEqual([want]);
    }
  });

  it('counts what removals deleted, not every copy its runs queued', () => {
    const g = groupBackups([
      backup({ ingestId: 1, status: 'removed', files: 30, bytes: 60_000_000, removed: 4, removedAt: '2026-06-01T10:00:00Z', removedFiles: 4, removedBytes: 8_000_000 }),
      backup({ ingestId: 2, status: 'removed', files: 2, bytes: 200, removed: 2, removedAt: '2026-06-01T10:00:00Z' }),
      backup({ ingestId: 3, status: 'up_to_date' }),
    ]);
    expect(g.map((x) => [x.status, x.removedFiles, x.removedBytes])).toEqual([['removed', 4, 8_000_000]]);
  });

  it('shows no empty run as a backup, nor a card that only had empty runs', () => {
    expect(groupBackups([backup({ status: 'up_to_date' }), backup({ status: 'up_to_date', ingestId: 2 })])).toEqual([]);
  });

  it('orders groups by their newest insertion, then location label', () => {
    const g = groupBackups([
      backup({ ingestId: 1, cardId: 1, files: 1, verified: 1 }),
      backup({ ingestId: 3, cardId: 2, locationId: 2, locationLabel: 'Red', files: 1, verified: 1 }),
      backup({ ingestId: 3, cardId: 2, locationId: 3, locationLabel: 'Blue', files: 1, verified: 1 }),
    ]);
    expect(g.map((x) => `${x.latest.cardId} ${x.latest.locationLabel}`)).toEqual(['2 Blue', '2 Red', '1 Red']);
  });
});

describe('speeds and counts in words', () => {
  it.each([
    [{ cardMBps: 190.2, writeMBps: 270, verifyMBps: 752.4 }, 'read 190 MB/s · write 270 MB/s · verify 752 MB/s'],
    [{ cardMBps: 12.34, writeMBps: 0, verifyMBps: 99.96 }, 'read 12.3 MB/s · verify 100 MB/s'],
    [{ cardMBps: 0, writeMBps: 0, verifyMBps: 0 }, ''],
    [undefined, ''],
  ])('%j', (s, want) => expect(speedText(s)).toBe(want));

  it('counts with the singular only for one', () => {
    expect([0, 1, 2].map((n) => plural(n, 'earlier run'))).toEqual(['0 earlier runs', '1 earlier run', '2 earlier runs']);
  });

  it("gives a card's read rate and its slowest location", () => {
    const sp = (c: number, w: number, v: number) => ({ cardMBps: c, writeMBps: w, verifyMBps: v, cardBusy: 1, seconds: 1 });
    const bs = [
      backup({ ingestId: 1, speed: sp(50, 10, 10) }),
      backup({ ingestId: 2, locationLabel: 'Red', speed: sp(190, 270, 752) }),
      backup({ ingestId: 2, locationLabel: 'Blue', speed: sp(190, 120, 0) }),
      backup({ ingestId: 3 }),
      backup({ ingestId: 9, cardId: 2, speed: sp(1, 1, 1) }),
    ];
    expect(cardSpeed(bs, 1)).toEqual({
      cardMBps: 190,
      writeMBps: 120,
      verifyMBps: 752,
      perLocation: ['Red: write 270 MB/s · verify 752 MB/s', 'Blue: write 120 MB/s'],
    });
    expect(cardSpeed(bs, 3)).toBeNull();
  });
});

describe('why the start button waits', () => {
  const report = { canBackup: true } as CardReport;
  const d = (over: Partial<CardDerived>): CardDerived => ({
    selected: [1],
    tooFewCopies: false,
    lackingSpace: false,
    ownerMissing: false,
    copyBytes: 0,
    nothingToCopy: '',
    canStart: false,
    ...over,
  });
  it.each([
    [d({ ownerMissing: true, selected: [] }), false, "Enter the card's owner first"],
    [d({ selected: [] }), false, 'Choose at least one location'],
    [d({ lackingSpace: true, tooFewCopies: true }), false, 'A chosen location does not have enough free space'],
    [d({ tooFewCopies: true }), false, 'Tick “Back up anyway” to make fewer copies'],
    [d({ canStart: true }), false, ''],
  ])('%j', (derived, accept, want) => expect(startBlocker(report, derived, accept)).toBe(want));
  it('says nothing without a report that allows a backup', () => {
    expect(startBlocker(null, d({ ownerMissing: true }), false)).toBe('');
    expect(startBlocker({ canBackup: false } as CardReport, d({ ownerMissing: true }), false)).toBe('');
  });
});

describe('audit details as fields', () => {
  it.each([
    ['{"eventId":3,"card":"A","from":"","to":"Ana","movedOn":["Red","Blue"],"volume":{"name":"EOS"},"x":null}', [
      ['Event id', '3'],
      ['Card', 'A'],
      ['From', ''],
      ['To', 'Ana'],
      ['Moved on', 'Red, Blue'],
      ['Volume', '{"name":"EOS"}'],
      ['X', '—'],
    ]],
    ['{"min_copies":2,"example":true}', [['Min copies', '2'], ['Example', 'true']]],
    ['null', null],
    ['[1,2]', null],
    ['not json', null],
  ])('%s', (payload, want) => expect(payloadFields(payload)).toEqual(want));
});

it('finds the location a drive was added as', () => {
  const ls = [{ rootPath: '/v/T70/Quillstow', label: 'Other' }, { rootPath: '/v/T7/Quillstow', label: 'Main' }];
  expect(locationOnDrive('/v/T7', ls)?.label).toBe('Main');
  expect(locationOnDrive('/v/T', ls)).toBeUndefined();
});

describe('toasts', () => {
  let root: ReturnType<typeof createRoot> | null = null;
  afterEach(() => {
    act(() => root?.unmount());
    root = null;
    document.body.innerHTML = '';
    vi.useRealTimers();
  });

  function Fire({ dialog }: { dialog: boolean }) {
    const { toast } = usePage();
    useEffect(() => {
      toast('ok', 'saved');
      toast('error', 'it failed');
    }, [toast]);
    return dialog ? (
      <Modal label="D" onDismiss={() => undefined}>
        <p>content</p>
        <div className="buttons footer">
          <button type="button">Back up</button>
        </div>
      </Modal>
    ) : null;
  }

  const render = (dialog: boolean) => {
    const el = document.createElement('div');
    document.body.appendChild(el);
    root = createRoot(el);
    act(() =>
      root!.render(
        <PageStateProvider>
          <Fire dialog={dialog} />
          <Toasts />
        </PageStateProvider>,
      ),
    );
  };
  const texts = () => [...document.querySelectorAll('.toast-text')].map((t) => t.textContent);

  it('keeps a failure until it is dismissed; the others go by themselves', () => {
    vi.useFakeTimers();
    render(false);
    expect(texts()).toEqual(['saved', 'it failed']);
    act(() => vi.advanceTimersByTime(60_000));
    expect(texts()).toEqual(['it failed']);
    act(() => (document.querySelector('.toast-error button[aria-label=Dismiss]') as HTMLButtonElement).click());
    expect(texts()).toEqual([]);
  });

  it('float over an open dialog, outside its scrolling box', () => {
    render(true);
    const dialog = document.querySelector('[role=dialog]')!;
    expect(dialog.querySelectorAll('.toast')).toHaveLength(0);
    const stack = document.querySelector('.toasts')!;
    expect(stack.querySelectorAll('.toast')).toHaveLength(2);
    expect(stack.classList.contains('toasts-over-dialog')).toBe(true);
    expect(stack.closest('.dialog, .backdrop')).toBeNull();
  });

  it('report a condition once, and say so in place when it clears', () => {
    vi.useFakeTimers();
    let page: ReturnType<typeof usePage> | null = null;
    function Grab() {
      page = usePage();
      return null;
    }
    const el = document.createElement('div');
    document.body.appendChild(el);
    root = createRoot(el);
    act(() =>
      root!.render(
        <PageStateProvider>
          <Grab />
          <Toasts />
        </PageStateProvider>,
      ),
    );
    act(() => page!.toast('error', 'Drive A was disconnected during a backup: plug it in again', 'location:1'));
    act(() => page!.toast('error', 'unrelated failure'));
    act(() => page!.toast('error', 'Drive A was disconnected during a backup: plug it in again', 'location:1'));
    expect(texts()).toEqual(['Drive A was disconnected during a backup: plug it in again', 'unrelated failure']);
    act(() => vi.advanceTimersByTime(30 * 60_000));
    expect(page!.toastOf('location:1')).toBe('error');
    // Nothing to clear for a condition no toast reports.
    let cleared = true;
    act(() => {
      cleared = page!.clearToast('location:2', 'Drive B is back');
    });
    expect(cleared).toBe(false);
    act(() => {
      cleared = page!.clearToast('location:1', 'Drive A is back — checking its backups…');
    });
    expect(cleared).toBe(true);
    // In the same place, as good news, for a moment.
    expect(texts()).toEqual(['Drive A is back — checking its backups…', 'unrelated failure']);
    expect(document.querySelector('.toast')!.className).toContain('toast-ok');
    act(() => vi.advanceTimersByTime(5000));
    expect(texts()).toEqual(['unrelated failure']);
    expect(page!.toastOf('location:1')).toBeUndefined();
  });
});
