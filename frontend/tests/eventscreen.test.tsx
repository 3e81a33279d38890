// @vitest-environment jsdom
// Catalogues upgraded from before card owners hold events of layout 1, which
// a fresh back end never creates; the screen is fed such records here.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { EventScreen } from '../src/components/EventScreen';
import { LocationTile } from '../src/components/event/LocationTile';
import { PageStateProvider } from '../src/state';
import type { HostWindow, Runtime } from '../src/runtime';
import type { CardSummary, EventOverview, LocationView } from '../src/types';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function card(state: string): CardSummary {
  return {
    cardId: 1,
    label: 'Card 1',
    owner: 'Ana',
    files: 2,
    bytes: 2000,
    backedUpFiles: state === 'full' ? 2 : 0,
    pendingCopies: 0,
    failedCopies: 0,
    verifiedAt: { 1: 2 },
    removedAt: null,
    freedFiles: 0,
    failedAt: null,
    state,
    safeToFormat: state === 'full',
    filesBelowMinimum: state === 'full' ? 0 : 2,
  };
}

function overview(layout: number, status: string, state: string): EventOverview {
  return {
    event: { id: 7, name: 'Gala', date: '2026-05-01', status, minCopies: 1, createdAt: '', locationIds: [1], layout },
    cards: [card(state)],
    locations: null,
    problems: null,
    health: 'ok',
  };
}

function backend(o: EventOverview): Runtime {
  const results: Record<string, unknown> = { GetEventOverview: o, ListBackups: null, MountedCards: null, ListLocations: null };
  return {
    call: (name) => (name in results ? Promise.resolve(results[name]) : Promise.reject(new Error('unexpected ' + name))),
    on: () => () => undefined,
  };
}

let root: ReturnType<typeof createRoot> | null = null;
afterEach(() => {
  act(() => root?.unmount());
  document.body.innerHTML = '';
});

async function show(o: EventOverview): Promise<HTMLElement> {
  (window as unknown as HostWindow).quillstow = backend(o);
  const el = document.createElement('div');
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => {
    root!.render(
      <PageStateProvider>
        <EventScreen id={7} />
      </PageStateProvider>,
    );
  });
  return el;
}

describe('card owner line', () => {
  it.each([
    ['layout 2, open', 2, 'open', 'full', true, true],
    ['layout 2, copying', 2, 'open', 'copying', true, false],
    ['layout 2, closed', 2, 'closed', 'full', true, false],
    ['layout 1', 1, 'open', 'full', false, false],
  ])('%s', async (_name, layout, status, state, ownerLine, change) => {
    const el = await show(overview(layout, status, state));
    const tile = el.querySelector('.card-tile')!;
    expect(tile.textContent).toContain('Card 1');
    expect(tile.textContent!.includes('Owner: Ana')).toBe(ownerLine);
    expect([...tile.querySelectorAll('button')].some((b) => b.textContent === 'Change…')).toBe(change);
  });
});

function drive(id: number, label: string, online: boolean): LocationView {
  return {
    id,
    kind: 'drive',
    label,
    volumeUuid: '',
    rootPath: `/media/${label}/Photos`,
    solidState: true,
    checksOff: false,
    status: { online, free: 1e9, usable: 1e9, total: 2e9, ...(online ? {} : { reason: 'not connected' }) },
    verifiedFiles: 91,
    pendingBytes: 0,
    failedCopies: online ? 0 : 43,
    unackedDiscrepancies: 0,
    lowSpace: false,
  } as LocationView;
}

describe('card tile says whether the card may be formatted', () => {
  it.each([
    [
      'extra copies failed',
      { state: 'failed', failedCopies: 43, failedAt: { 3: 43 }, safeToFormat: true, filesBelowMinimum: 0 },
      'Extra copies failed',
      ['Safe to format: every file has 2 verified copies', '43 extra copies failed on Samsung T7 B; every file still has 2 verified copies'],
      ['Failed copies'],
    ],
    [
      'files short of the minimum',
      { state: 'failed', failedCopies: 43, failedAt: { 3: 43 }, safeToFormat: false, filesBelowMinimum: 43, lastError: 'drive gone' },
      'Failed copies',
      ['Not safe to format yet: 43 files have fewer than 2 verified copies', 'drive gone'],
      ['extra copies failed'],
    ],
    [
      'a failure in system words, said as a sentence',
      {
        state: 'failed',
        failedCopies: 2,
        failedAt: { 3: 2 },
        safeToFormat: false,
        filesBelowMinimum: 2,
        lastError: 'open /media/T7/Photos/x.JPG.part: No such file or directory',
        lastErrorText: 'the drive went away while the copy was written: plug it in, then insert the card again',
      },
      'Failed copies',
      ['2 failed copies: the drive went away while the copy was written: plug it in, then insert the card again'],
      ['No such file'],
    ],
  ])('%s', async (_name, fields, badge, shown, hidden) => {
    const o = overview(2, 'open', 'failed');
    o.event.minCopies = 2;
    o.locations = [drive(1, 'Samsung T7 A', true), drive(2, 'LaCie', true), drive(3, 'Samsung T7 B', false)];
    o.cards = [{ ...card('failed'), files: 91, ...fields } as CardSummary];
    const el = await show(o);
    const tile = el.querySelector('.card-tile')!;
    expect(tile.querySelector('.badge')?.textContent).toBe(badge);
    for (const t of shown) expect(tile.textContent).toContain(t);
    for (const t of hidden) expect(tile.textContent).not.toContain(t);
  });
});

describe('words that agree with the screen', () => {
  it.each([
    ['inserted', true],
    ['not inserted', false],
  ])('unfinished copies of a card %s', async (_name, inserted) => {
    const o = overview(2, 'open', 'partial');
    o.locations = [{ ...drive(1, 'Samsung T7 A', true), pendingBytes: 5e6, unackedDiscrepancies: 1 }];
    o.cards = [{ ...card('partial'), pendingCopies: 1 }];
    const volume = { path: '/media/EOS_DIGITAL', name: 'EOS_DIGITAL', uuid: '', capacity: 0, removable: true, internal: false, solidState: false };
    const report = { cardId: 1, label: 'Card 1', state: 'partial', files: 2, bytes: 2000, minCopies: 1, safeToFormat: false, filesBelowMinimum: 2, canBackup: true, running: false, otherEvents: [], locations: [], auto: { locationIds: [] }, remainingFiles: 2, remainingBytes: 2000, newFiles: 0, volume };
    const results: Record<string, unknown> = {
      GetEventOverview: o,
      ListBackups: null,
      MountedCards: inserted ? [volume] : null,
      ListLocations: null,
      InspectCard: report,
    };
    (window as unknown as HostWindow).quillstow = {
      call: (name) => (name in results ? Promise.resolve(results[name]) : Promise.reject(new Error('unexpected ' + name))),
      on: () => () => undefined,
    };
    const el = document.createElement('div');
    document.body.appendChild(el);
    root = createRoot(el);
    await act(async () => {
      root!.render(
        <PageStateProvider>
          <EventScreen id={7} />
        </PageStateProvider>,
      );
    });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 50));
    });
    const tile = el.querySelector('.card-tile')!;
    expect(tile.textContent).toContain('1 copy unfinished');
    expect(tile.textContent!.includes('insert the card again')).toBe(!inserted);
    expect([...tile.querySelectorAll('button')].some((b) => b.textContent === 'Retry')).toBe(inserted);
    expect(el.textContent).toContain('1 copy required per file');
    expect(el.textContent).toContain('1 difference to review in Locations');
    expect(el.textContent).not.toContain('queued');
  });
});

describe('a drive tile', () => {
  it.each([
    [true, 1],
    [false, 0],
  ])('online %s shows a write speed %d times', async (online, n) => {
    const el = document.createElement('div');
    document.body.appendChild(el);
    root = createRoot(el);
    (window as unknown as HostWindow).quillstow = { call: () => Promise.resolve(null), on: () => () => undefined };
    await act(async () => {
      root!.render(
        <PageStateProvider>
          <LocationTile l={drive(1, 'Drive A', online)} writing rate={12} eventId={7} />
        </PageStateProvider>,
      );
    });
    // Never "Offline" and "Writing" at once.
    expect(el.querySelectorAll('.live-rate')).toHaveLength(n);
    expect(el.textContent?.includes('Offline')).toBe(!online);
  });
});

describe('card tile while its backup still counts the card', () => {
  const progress = (counting: boolean) => ({
    ingestId: 3,
    eventId: 7,
    cardId: 1,
    cardLabel: 'Card 1',
    phase: 'copying',
    queue: 0,
    filesDone: 0,
    filesTotal: 5000,
    bytesDone: 0,
    bytesFinished: 0,
    bytesTotal: 5e6,
    counting,
    currentFile: '',
    failed: 0,
    rateMBps: 0,
    cardMBps: 0,
    etaSeconds: -1,
    limitedBy: '',
    locations: null,
    volumePath: '/media/EOS',
  });
  it.each([
    ['still counting', true, "0 files backed up · counting the card's files…", '0/2'],
    ['counted', false, '0/2 files backed up', 'counting'],
  ])('%s', async (_name, counting, shown, hidden) => {
    const o = overview(2, 'open', 'copying');
    o.cards![0].progress = progress(counting);
    const el = await show(o);
    const files = el.querySelector('[data-testid="card-files"]')!;
    expect(files.textContent).toContain(shown);
    expect(files.textContent).not.toContain(hidden);
  });
});
