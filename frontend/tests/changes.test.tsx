// @vitest-environment jsdom
// The page re-reads only what a change announced by the back end touches,
// and never walks a card a backup is reading; the host is faked at the
// runtime seam and counts the operations the page calls.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { App } from '../src/App';
import { usePage } from '../src/state';
import type { PageState } from '../src/state';
import type { Handler, HostWindow, Runtime } from '../src/runtime';
import type { CardReport, EventOverview, Progress, Volume } from '../src/types';
import { renderPage, volume } from './fixtures';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const vol = (name: string): Volume => volume('/media/me/' + name, name);
const A = vol('CARD_A');
const B = vol('CARD_B');

const overview: EventOverview = {
  event: { id: 7, name: 'Gala', date: '2026-05-01', status: 'open', minCopies: 1, createdAt: '', locationIds: [1], layout: 2 },
  cards: null,
  locations: null,
  problems: null,
  health: 'ok',
};

function report(v: Volume, cardId: number, running: boolean): CardReport {
  return {
    eventId: 7,
    eventStatus: 'open',
    volume: v,
    isCamera: true,
    cardId,
    label: 'Card ' + cardId,
    state: running ? 'partial' : 'new',
    safeToFormat: false,
    filesBelowMinimum: 2,
    files: 2,
    bytes: 2000,
    newFiles: 2,
    remainingFiles: 2,
    remainingBytes: 2000,
    otherEvents: null,
    locations: null,
    auto: { locationIds: null },
    minCopies: 1,
    canBackup: !running,
    running,
    needsOwner: false,
    owner: '',
    ownerLocked: false,
    folder: 'Card ' + cardId,
  };
}

function progress(v: Volume, ingestId: number, cardId: number): Progress {
  return {
    ingestId,
    eventId: 7,
    cardId,
    cardLabel: 'Card ' + cardId,
    phase: 'copying',
    queue: 0,
    filesDone: 1,
    filesTotal: 2,
    bytesDone: 1000,
    bytesFinished: 1000,
    bytesTotal: 2000,
    currentFile: 'DCIM/2.JPG',
    failed: 0,
    rateMBps: 1,
    cardMBps: 1,
    etaSeconds: 30,
    limitedBy: '',
    locations: null,
    volumePath: v.path,
  };
}

class Host implements Runtime {
  calls: { name: string; args: unknown[] }[] = [];
  mounted: Volume[] = [];
  reports = new Map<string, CardReport>();
  /** While set, inspections wait here for their answer. */
  held: (() => void)[] | null = null;
  handlers = new Map<string, Handler[]>();
  call(name: string, ...args: unknown[]) {
    this.calls.push({ name, args });
    if (name === 'InspectCard') {
      const r = this.reports.get(args[1] as string);
      if (this.held && r) return new Promise((resolve) => this.held!.push(() => resolve(r)));
      return r ? Promise.resolve(r) : Promise.reject(new Error('not a card'));
    }
    const results: Record<string, unknown> = {
      GetEventOverview: overview,
      MountedCards: this.mounted,
      AppInfo: {},
    };
    return Promise.resolve(results[name] ?? null);
  }
  on(name: string, h: Handler) {
    this.handlers.set(name, [...(this.handlers.get(name) ?? []), h]);
    return () => {
      this.handlers.set(name, (this.handlers.get(name) ?? []).filter((x) => x !== h));
    };
  }
  async emit(name: string, payload: unknown) {
    await act(async () => (this.handlers.get(name) ?? []).forEach((h) => h(payload)));
  }
  count(name: string, arg?: unknown): number {
    return this.calls.filter((c) => c.name === name && (arg === undefined || c.args.includes(arg))).length;
  }
}

let host: Host;
let root: ReturnType<typeof createRoot>;

async function openEvent(mounted: Volume[], reports: CardReport[]) {
  window.history.replaceState(null, '', '/#/event/7');
  host = new Host();
  host.mounted = mounted;
  for (const r of reports) host.reports.set(r.volume.path, r);
  (window as unknown as HostWindow).quillstow = host;
  root = await renderPage(<App />);
}

const tileOf = (v: Volume) =>
  [...document.querySelectorAll('.inserted-tile')].find((t) => t.querySelector(`[title="${v.path}"]`))!;

beforeEach(() => {
  document.body.innerHTML = '';
});
afterEach(() => {
  act(() => root.unmount());
  window.history.replaceState(null, '', '/');
});

describe('the event screen re-reads what changed', () => {
  it('reloads for its own event and the list of events, not for another event', async () => {
    await openEvent([], []);
    const loads = () => host.count('GetEventOverview', 7);
    expect(loads()).toBe(1);
    await host.emit('event:changed', { eventId: 8 });
    await host.emit('card:changed', { eventId: 8, cardId: 3 });
    await host.emit('ingest:finished', { ingestId: 4, eventId: 8, cardId: 3, status: 'done', verified: 1, failed: 0 });
    await host.emit('event:changed', { eventId: 7 });
    // Handlers run in order: only the last one read the event again.
    expect(loads()).toBe(2);
    await host.emit('event:changed', { eventId: 0 });
    expect(loads()).toBe(3);
    await host.emit('card:changed', { eventId: 7, cardId: 1 });
    expect(loads()).toBe(4);
  });
});

describe('a card being backed up is not walked again until its backup ends', () => {
  it.each([
    ['its figures name its volume', false, true],
    ['its inspection says a backup runs', true, false],
  ])('%s', async (_name, reportSaysRunning, figures) => {
    await openEvent([A, B], [report(A, 1, reportSaysRunning), report(B, 2, false)]);
    await act(async () => {
      await Promise.resolve();
    });
    expect(host.count('InspectCard', A.path)).toBe(1);
    expect(host.count('InspectCard', B.path)).toBe(1);
    if (figures) await host.emit('ingests:progress', [progress(A, 5, 1)]);

    // What re-inspects an idle card: its own change, and drives that came
    // or went.
    await host.emit('card:changed', { eventId: 7, cardId: 1 });
    await host.emit('card:changed', { eventId: 7, cardId: 2 });
    await host.emit('location:changed', { locationId: 0 });
    expect(host.count('InspectCard', B.path)).toBe(3);
    if (figures) {
      // Missed events: every idle card is read again, but not one whose
      // backup's figures are still coming.
      await host.emit('data:changed', null);
      expect(host.count('InspectCard', B.path)).toBe(4);
    }
    expect(host.count('InspectCard', A.path)).toBe(1);
    const checkA = [...tileOf(A).querySelectorAll('button')].find((b) => b.textContent === 'Check')!;
    expect(checkA.disabled).toBe(true);
    if (figures) expect(tileOf(A).textContent).toContain('Backing up · 50%');

    host.reports.set(A.path, report(A, 1, false));
    await host.emit('ingest:finished', {
      ingestId: 5,
      eventId: 7,
      cardId: 1,
      volumePath: A.path,
      status: 'done',
      verified: 2,
      failed: 0,
    });
    await act(async () => {
      await Promise.resolve();
    });
    expect(host.count('InspectCard', A.path)).toBe(2);
    // The tile shows what the fresh inspection found, and the toast stays.
    expect(tileOf(A).textContent).toContain('Not backed up yet');
    expect(tileOf(A).textContent).not.toContain('Backing up');
    expect([...document.querySelectorAll('.toast-text')].map((t) => t.textContent)).toContain(
      'Backup finished: 2 copies verified',
    );
  });

});

describe('a card walked while its changes arrive', () => {
  it('is walked once more after the walk in progress, however many changes came meanwhile', async () => {
    await openEvent([B], [report(B, 2, false)]);
    expect(host.count('InspectCard', B.path)).toBe(1);
    host.held = [];
    await host.emit('card:changed', { eventId: 7, cardId: 2 });
    for (let i = 0; i < 3; i++) await host.emit('card:changed', { eventId: 7, cardId: 2 });
    expect(host.count('InspectCard', B.path)).toBe(2);
    const first = host.held;
    host.held = null;
    await act(async () => {
      first.forEach((answer) => answer());
    });
    expect(host.count('InspectCard', B.path)).toBe(3);
  });
});

describe('a backup that ends', () => {
  it('does not keep its card from being inspected when the first inspection after its end still said running', async () => {
    await openEvent([A], [report(A, 1, false)]);
    await host.emit('ingests:progress', [progress(A, 5, 1)]);
    // The run was still being put away when its end was announced.
    host.reports.set(A.path, report(A, 1, true));
    await host.emit('ingest:finished', { ingestId: 5, eventId: 7, cardId: 1, volumePath: A.path, status: 'done', verified: 2, failed: 0 });
    // Figures sent just before the end do not make it busy again.
    await host.emit('ingests:progress', [progress(A, 5, 1)]);
    expect(host.count('InspectCard', A.path)).toBe(2);
    host.reports.set(A.path, report(A, 1, false));
    await host.emit('card:changed', { eventId: 7, cardId: 1 });
    await act(async () => {
      await Promise.resolve();
    });
    expect(host.count('InspectCard', A.path)).toBe(3);
    expect(tileOf(A).textContent).toContain('Not backed up yet');
  });
});

describe('the cards being backed up', () => {
  function Probe({ probe }: { probe: (p: PageState) => void }) {
    probe(usePage());
    return null;
  }

  it('counts a card as busy from its start until its end, also when the end comes first', async () => {
    let page!: PageState;
    root = await renderPage(<Probe probe={(p) => (page = p)} />);
    // Busy from before the start's answer: the back end may announce the
    // start first; a start that fails frees the card.
    let answer!: (id: number) => void;
    let started!: Promise<number>;
    await act(async () => {
      started = page.startBackup(A.path, () => new Promise<number>((r) => (answer = r)));
    });
    expect(page.isBusy(A.path)).toBe(true);
    await act(async () => {
      await page.startBackup(B.path, () => Promise.reject(new Error('no drive'))).catch(() => undefined);
    });
    expect(page.isBusy(B.path)).toBe(false);
    await act(async () => {
      answer(5);
      await started;
    });
    expect(page.isBusy(A.path)).toBe(true);
    expect(page.busyPaths.has(A.path)).toBe(true);
    // Its figures take over, and name the volume it reads.
    await act(async () => page.setProgress([progress(A, 5, 1)]));
    expect(page.isBusy(A.path)).toBe(true);
    await act(async () => page.setProgress([]));
    expect(page.isBusy(A.path)).toBe(false);
    await act(async () => page.setProgress([progress(A, 6, 1)]));
    let path = '';
    await act(async () => {
      path = page.backupEnded(6);
    });
    expect(path).toBe(A.path);
    expect(page.isBusy(A.path)).toBe(false);
    expect(page.live).toEqual({});
    // A small card's backup can end before the answer to its start arrives.
    await act(async () => {
      page.backupEnded(7);
      page.backupStarted(7, B.path);
    });
    expect(page.isBusy(B.path)).toBe(false);
    expect(page.busyPaths.size).toBe(0);
  });
});
