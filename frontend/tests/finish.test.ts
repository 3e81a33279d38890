import { describe, expect, it } from 'vitest';
import { browserNoticesAllowed, progressTitle, safeCardOffer, shownRoute } from '../src/finish';
import type { IngestFinished, Progress, Volume } from '../src/types';

function progress(p: Partial<Progress>): Progress {
  return {
    ingestId: 1,
    eventId: 1,
    cardId: 1,
    cardLabel: 'A1',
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
    etaSeconds: -1,
    limitedBy: '',
    locations: null,
    ...p,
  } as Progress;
}

describe('progressTitle', () => {
  it('carries the share and the time left of the running backups', () => {
    expect(progressTitle([])).toBe('Quillstow');
    expect(
      progressTitle([progress({ bytesDone: 5e8, bytesFinished: 3.6e8, bytesTotal: 1e9, rateMBps: 5, etaSeconds: 114 })]),
    ).toBe('Quillstow: 43 % · 2 min left');
    // No estimate yet: the share alone.
    expect(progressTitle([progress({ bytesDone: 2e8, bytesTotal: 1e9, rateMBps: 40 })])).toBe('Quillstow: 10 %');
  });
});

describe('safeCardOffer', () => {
  const card: Volume = { path: '/media/u/EOS_DIGITAL', name: 'EOS_DIGITAL' } as Volume;
  const finished: IngestFinished = {
    ingestId: 3,
    status: 'done',
    verified: 6,
    failed: 0,
    volumePath: card.path,
    safeToFormat: true,
    filesBelowMinimum: 0,
  };
  const offer = { path: card.path, name: 'EOS_DIGITAL', safeToFormat: true };
  it('offers the card while it is inserted and no other card\'s dialog is open', () => {
    expect(safeCardOffer(finished, [card], null)).toEqual(offer);
    // Over the card's own dialog, still open after its backup started.
    expect(safeCardOffer(finished, [card], { path: card.path, name: 'EOS_DIGITAL' })).toEqual(offer);
  });
  it('offers nothing for an unsafe card, a card taken out or over another dialog', () => {
    expect(safeCardOffer({ ...finished, safeToFormat: false, filesBelowMinimum: 2 }, [card], null)).toBeNull();
    expect(safeCardOffer(finished, [], null)).toBeNull();
    expect(safeCardOffer(finished, [card], { path: '/media/u/NIKON', name: 'NIKON' })).toBeNull();
    expect(safeCardOffer(finished, [card], offer)).toBeNull();
  });
});

describe('notices', () => {
  it('a click shows the event or the Locations', () => {
    expect(shownRoute({ route: 'event', eventId: 4 })).toEqual({ name: 'event', id: 4 });
    expect(shownRoute({ route: 'locations' })).toEqual({ name: 'locations' });
    expect(shownRoute({ route: 'event' })).toBeNull();
    expect(shownRoute(null)).toBeNull();
  });
  it('browser notices only in a browser that allows them', () => {
    const allowed = Object.assign(function () {}, { permission: 'granted' }) as unknown as typeof Notification;
    const asked = Object.assign(function () {}, { permission: 'default' }) as unknown as typeof Notification;
    const focus = () => undefined;
    expect(browserNoticesAllowed({ Notification: allowed, focus })).toBe(true);
    expect(browserNoticesAllowed({ Notification: asked, focus })).toBe(false);
    expect(browserNoticesAllowed({ focus })).toBe(false);
    // The window shows the desktop's notices itself.
    expect(browserNoticesAllowed({ Notification: allowed, webkit: {}, focus })).toBe(false);
  });
});
