// @vitest-environment jsdom
// The card dialog's hints, fed back-end records: an event without Locations
// gets its way on, and labels and owner folders are said as they will be.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { CardDialog } from '../src/components/CardDialog';
import { PageStateProvider, usePage } from '../src/state';
import type { PageState } from '../src/state';
import type { HostWindow } from '../src/runtime';
import type { CardReport, EventListItem } from '../src/types';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const volume = { path: '/media/EOS', name: 'EOS', uuid: '', capacity: 0, removable: true, internal: false, solidState: false };
const event = { id: 3, name: 'Wedding', date: '2026-06-01', status: 'open', minCopies: 2, createdAt: '', locationIds: null, layout: 2, cards: 0, files: 0, bytes: 0, health: 'busy', problems: 0 };
const drive = { id: 5, kind: 'drive', label: 'T7', volumeUuid: '', rootPath: '/media/T7/Photos', solidState: true, checksOff: false, status: { online: true, free: 5e11, usable: 5e11, total: 1e12 }, verifiedFiles: 0, pendingBytes: 0, failedCopies: 0, unackedDiscrepancies: 0, lowSpace: false };

function report(r: Partial<CardReport>): CardReport {
  return {
    eventId: 3, eventStatus: 'open', volume, isCamera: true, cardId: 0, label: 'EOS', state: 'new', safeToFormat: false,
    filesBelowMinimum: 2, files: 2, bytes: 2000, newFiles: 2, remainingFiles: 2, remainingBytes: 2000, otherEvents: [],
    locations: null, auto: { locationIds: null, warning: 'no location is online with enough free space' }, minCopies: 2,
    canBackup: true, running: false, needsOwner: true, owner: '', ownerLocked: false, folder: 'EOS', ...r,
  };
}

let root: ReturnType<typeof createRoot> | null = null;
afterEach(() => {
  act(() => root?.unmount());
  document.body.innerHTML = '';
});

let page: PageState | null = null;
function Probe() {
  page = usePage();
  return null;
}

async function show(
  reports: CardReport[],
  calls: string[],
  {
    events = [event],
    hash = '#/event/3',
    ...props
  }: { events?: EventListItem[]; hash?: string; safeToFormat?: boolean } = {},
): Promise<HTMLElement> {
  let inspected = 0;
  const results: Record<string, () => unknown> = {
    ListEvents: () => events,
    ListOwners: () => [],
    InspectCard: () => reports[Math.min(inspected++, reports.length - 1)],
    ListLocations: () => [drive],
    ExternalDrives: () => [{ ...volume, path: '/media/SSD', name: 'SSD', free: 1e12, total: 2e12, inUse: false }],
    AddEventLocation: () => null,
    UseDrive: () => ({ ...drive, id: 6, label: 'SSD' }),
  };
  (window as unknown as HostWindow).quillstow = {
    call: (name, ...args) => {
      calls.push(`${name} ${JSON.stringify(args)}`);
      return name in results ? Promise.resolve(results[name]()) : Promise.reject(new Error('unexpected ' + name));
    },
    on: () => () => undefined,
  };
  // Opened on the event's screen by default: an event without drives is
  // offered only there.
  window.location.hash = hash;
  const el = document.createElement('div');
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => {
    root!.render(
      <PageStateProvider>
        <Probe />
        <CardDialog path="/media/EOS" name="EOS" {...props} />
      </PageStateProvider>,
    );
  });
  await act(async () => {
    await new Promise((r) => setTimeout(r, 20));
  });
  // The dialog is drawn over the page, outside the element rendered into.
  return document.body;
}

const button = (el: HTMLElement, text: string) =>
  [...el.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement | undefined;

describe('card dialog hints', () => {
  it('an event without locations says so and adds a known location or a connected drive', async () => {
    const calls: string[] = [];
    const el = await show([report({}), report({ locations: [{ ...drive, needBytes: 2000, needFiles: 2, availableBytes: 5e11, queuedBytes: 0, enough: true }], auto: { locationIds: [5] } })], calls);
    expect(el.textContent).toContain('This event has no backup locations yet');
    expect(el.textContent).not.toContain('no location is online with enough free space');
    expect(button(el, 'Use and add to this event')).toBeDefined();
    await act(async () => {
      button(el, 'Add to this event')!.click();
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(calls).toContain('AddEventLocation [3,5]');
    expect(calls.filter((c) => c.startsWith('InspectCard')).length).toBe(2);
    expect(el.textContent).not.toContain('This event has no backup locations yet');
    expect(el.textContent).toContain('Back up to');
  });

  it.each([
    ['a new card', { cardId: 0, state: 'new', label: 'EOS' }, 'New card — it will be labelled after EOS'],
    ['a card of another event', { cardId: 4, state: 'new', label: 'EOS-c4' }, 'Known card — it will be labelled EOS-c4 in this event'],
    ['a card of this event', { cardId: 4, state: 'partial', label: 'EOS-c4' }, 'Card label in this event: EOS-c4'],
  ])('%s', async (_name, r, want) => {
    const el = await show([report(r)], []);
    expect(el.textContent).toContain(want);
  });

  it('the owner hint shows the real folder name', async () => {
    const el = await show([report({ cardId: 4, state: 'partial', label: 'EOS-c4', owner: 'Paulo main camera', ownerLocked: true, folder: 'EOS-c4', ownerFolder: 'Paulo-main-camera' })], []);
    expect(el.textContent).toContain('files go to raw/Paulo-main-camera/EOS-c4/');
  });

  it('an owner suggested by the camera says so, and stops saying it once changed', async () => {
    const el = await show([report({ cardId: 4, state: 'new', label: 'EOS-c4', owner: 'Carl', ownerCamera: 'Canon EOS R5, serial 111' })], []);
    const input = el.querySelector('input[list="card-owners"]') as HTMLInputElement;
    expect(input.value).toBe('Carl');
    expect(el.textContent).toContain("last used in the Canon EOS R5, serial 111, whose last card was Carl's");
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      set.call(input, 'Ann');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(input.value).toBe('Ann');
    expect(el.textContent).not.toContain('whose last card was');
  });

  it('auto leaves out a drive without room for what it lacks, says why and does not tick it', async () => {
    const opt = (id: number, label: string, needBytes: number, availableBytes: number) => ({
      ...drive, id, label, needBytes, needFiles: 15, availableBytes, queuedBytes: 0, enough: needBytes <= availableBytes,
    });
    const locations = [opt(5, 'Alpha', 6e8, 4e11), opt(6, 'Beta', 6e8, 3e11), opt(7, 'Travel', 1.5e9, 1e9)];
    const reason = 'not enough free space for what it lacks of this card';
    const el = await show(
      [report({ state: 'partial', remainingBytes: 6e8, owner: 'Ann', locations, auto: { locationIds: [5, 6], left: [{ locationId: 7, reason }] } })],
      [],
    );
    const row = (label: string) =>
      [...el.querySelectorAll('tr')].find((r) => r.querySelector('strong')?.textContent === label)!;
    expect(row('Travel').textContent).toContain('Not enough space');
    expect(row('Travel').textContent).not.toContain('✓');
    expect(row('Travel').textContent).toContain(`Left out: ${reason}`);
    expect(row('Alpha').textContent).toContain('✓');
    expect(row('Alpha').textContent).not.toContain('Left out');
    expect(button(el, 'Back up 1.5 GB')).toBeUndefined();
    expect(button(el, 'Back up 600 MB')?.disabled).toBe(false);
  });

  it('a card backed up in a closed event is shown there, safe to format, with nothing offered to copy', async () => {
    const calls: string[] = [];
    const wedding = { ...event, id: 9, name: 'Clara & Tom — Wedding', status: 'closed', locationIds: [5] };
    const party = { ...event, id: 3, name: 'Party', locationIds: [5] };
    const safe = { safeToFormat: true, filesBelowMinimum: 0, fewestCopies: 2, mostCopies: 2, backedUpIn: [{ id: 9, name: wedding.name, status: 'closed' }] };
    const el = await show(
      [
        report({ ...safe, cardId: 4, otherEvents: [{ id: 9, name: wedding.name, status: 'closed' }] }),
        report({ ...safe, eventId: 9, eventStatus: 'closed', cardId: 4, state: 'full', canBackup: false, reason: 'this event is closed', remainingFiles: 0, remainingBytes: 0 }),
      ],
      calls,
      { events: [party, wedding], hash: '#/events' },
    );
    expect(calls.filter((c) => c.startsWith('InspectCard')).map((c) => JSON.parse(c.slice(12))[0])).toEqual([3, 9]);
    expect((el.querySelector('select') as HTMLSelectElement).value).toBe('9');
    expect(el.textContent).toContain('Safe to format: backed up in Clara & Tom — Wedding, 2 verified copies each');
    expect([...el.querySelectorAll('button')].filter((b) => b.textContent?.startsWith('Back up'))).toEqual([]);
  });
});

describe('card dialog follows the state', () => {
  const opt = (o: Partial<typeof drive> & { enough?: boolean }) => ({
    ...drive, needBytes: 2000, needFiles: 2, availableBytes: 5e11, queuedBytes: 0, enough: true, ...o,
  });
  const settle = () => act(async () => {
    await new Promise((r) => setTimeout(r, 20));
  });

  it('reads the card again when a drive it offers comes back, keeping what the user typed', async () => {
    const calls: string[] = [];
    const away = report({ locations: [opt({ status: { online: false, free: 0, usable: 0, total: 0, reason: 'drive not responding' } as typeof drive.status })], auto: { locationIds: null, warning: 'only 0 of the required 2 copies can be made' } });
    const back = report({ locations: [opt({})], auto: { locationIds: [5] } });
    const el = await show([away, back], calls);
    expect(el.textContent).toContain('drive not responding');
    const input = el.querySelector('input[placeholder="e.g. Ana (second shooter)"]') as HTMLInputElement;
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      set.call(input, 'Ana');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    // Another drive's change is not this dialog's.
    await act(async () => page!.notify({ kind: 'location', locationId: 9 }));
    await settle();
    expect(calls.filter((c) => c.startsWith('InspectCard')).length).toBe(1);
    await act(async () => page!.notify({ kind: 'location', locationId: 5 }));
    await settle();
    expect(calls.filter((c) => c.startsWith('InspectCard')).length).toBe(2);
    expect(el.textContent).not.toContain('drive not responding');
    expect(el.textContent).toContain('Space OK');
    expect((el.querySelector('input[placeholder="e.g. Ana (second shooter)"]') as HTMLInputElement).value).toBe('Ana');
  });

  it.each([
    [
      'a safe card: no red warning about required copies it already has',
      report({ cardId: 4, state: 'partial', safeToFormat: true, filesBelowMinimum: 0, owner: 'Ann', locations: [opt({})], auto: { locationIds: [5], warning: 'only 1 of the required 2 copies can be made' } }),
      ['It is safe to eject and format.'],
      ['only 1 of the required 2 copies can be made', 'Back up anyway'],
    ],
    [
      'a card that is no longer safe: no green box',
      report({ cardId: 4, state: 'partial', safeToFormat: false, filesBelowMinimum: 2, owner: 'Ann', locations: [opt({})], auto: { locationIds: [5], warning: 'only 1 of the required 2 copies can be made' } }),
      ['only 1 of the required 2 copies can be made', 'Not safe to format yet'],
      ['It is safe to eject and format.'],
    ],
  ])('%s', async (_name, r, present, absent) => {
    const el = await show([r], [], { safeToFormat: true });
    for (const t of present) expect(el.textContent).toContain(t);
    for (const t of absent) expect(el.textContent).not.toContain(t);
  });

  it('shows the running backup of the card in place of the offer, and reads it again at its end', async () => {
    const calls: string[] = [];
    const el = await show([report({ locations: [opt({})], auto: { locationIds: [5] }, owner: 'Ann' }), report({ cardId: 4, state: 'full', safeToFormat: true, filesBelowMinimum: 0, canBackup: false, locations: [opt({})], auto: { locationIds: [5] } })], calls);
    expect([...el.querySelectorAll('button')].map((b) => b.textContent)).toContain('Back up 2.0 KB');
    const entry = { ingestId: 8, eventId: 3, cardId: 4, cardLabel: 'EOS', phase: 'copying', queue: 0, filesDone: 1, filesTotal: 2, bytesDone: 2000, bytesFinished: 1000, bytesTotal: 2000, currentFile: '', failed: 0, rateMBps: 1, cardMBps: 1, etaSeconds: -1, limitedBy: '', locations: null, volumePath: '/media/EOS' };
    await act(async () => page!.setProgress([entry]));
    await settle();
    expect(el.textContent).toContain('Backing up · 75% · estimating…');
    expect([...el.querySelectorAll('button')].some((b) => b.textContent?.startsWith('Back up'))).toBe(false);
    // Drives changing meanwhile do not walk the card the backup reads.
    await act(async () => page!.notify({ kind: 'location', locationId: 5 }));
    await settle();
    expect(calls.filter((c) => c.startsWith('InspectCard')).length).toBe(1);
    await act(async () => {
      page!.backupEnded(8);
      page!.notify({ kind: 'finished', ingestId: 8, eventId: 3, cardId: 4, path: '/media/EOS' });
    });
    await settle();
    expect(calls.filter((c) => c.startsWith('InspectCard')).length).toBe(2);
    expect(el.textContent).toContain('Already backed up');
  });
});
