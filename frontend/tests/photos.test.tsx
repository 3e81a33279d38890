// @vitest-environment jsdom
// A card's contact strip and photo grid: what they say, that previews load
// only once they come into view, and that the grid reads its photos a page
// at a time.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ContactStrip, PhotoGrid, captureRange, photoPageSize } from '../src/components/Photos';
import type { HostWindow, Runtime } from '../src/runtime';
import type { CardMediaSummary, CardPhoto, PhotoPage } from '../src/types';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// An IntersectionObserver the test moves: nothing is in view until it says so.
const observed = new Map<Element, (entries: IntersectionObserverEntry[]) => void>();
class FakeObserver {
  constructor(private cb: (entries: IntersectionObserverEntry[]) => void) {}
  observe(el: Element) {
    observed.set(el, this.cb);
  }
  disconnect() {
    for (const [el, cb] of observed) if (cb === this.cb) observed.delete(el);
  }
  unobserve() {}
  takeRecords() {
    return [];
  }
}
async function scrollIntoView(el: Element) {
  const cb = observed.get(el);
  expect(cb, 'the element is watched').toBeDefined();
  await act(async () => cb!([{ isIntersecting: true, target: el } as unknown as IntersectionObserverEntry]));
}

const photo = (id: number, copies?: CardPhoto['copies']): CardPhoto => ({
  fileId: id,
  name: `DCIM/100TEST/IMG_${id}.JPG`,
  captureTime: `2026-05-01T10:00:0${id % 10}`,
  preview: true,
  copies,
});

let root: ReturnType<typeof createRoot> | null = null;
let calls: { name: string; args: unknown[] }[] = [];
let images: string[] = [];

function install(answer: (name: string, args: unknown[]) => unknown) {
  calls = [];
  images = [];
  const rt: Runtime = {
    call: (name, ...args) => {
      calls.push({ name, args });
      return Promise.resolve(answer(name, args));
    },
    on: () => () => undefined,
    image: (path) => {
      images.push(path);
      return Promise.resolve(`blob:${path}`);
    },
  };
  (window as unknown as HostWindow).quillstow = rt;
}

async function render(node: React.ReactNode): Promise<HTMLElement> {
  const el = document.createElement('div');
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => root!.render(node));
  return el;
}

beforeEach(() => {
  observed.clear();
  vi.stubGlobal('IntersectionObserver', FakeObserver);
  vi.stubGlobal('URL', Object.assign(URL, { revokeObjectURL: vi.fn() }));
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
});

describe('ContactStrip', () => {
  const summary: CardMediaSummary = {
    cardId: 3,
    cameras: ['Canon EOS R5', 'NIKON Z 6'],
    serials: ['012345'],
    firstCapture: '2026-05-01T10:00:01',
    lastCapture: '2026-05-01T18:30:00',
    files: 40,
    previews: 40,
    strip: [photo(1), photo(2), photo(3), photo(39), photo(40)],
  };

  it('says the count, time range and cameras, and loads a preview only once it is in view', async () => {
    install(() => summary);
    const opened = vi.fn();
    const el = await render(<ContactStrip eventId={7} cardId={3} onOpen={opened} />);
    expect(calls).toEqual([{ name: 'CardMediaSummary', args: [7, 3] }]);
    expect(el.querySelector('[data-testid="photo-count"]')?.textContent).toBe('40 photos');
    expect(el.querySelector('[data-testid="capture-range"]')?.textContent).toBe(' · 2026-05-01 10:00:01 – 18:30:00');
    expect(el.querySelector('[data-testid="cameras"]')?.textContent).toBe('Canon EOS R5, NIKON Z 6');
    const thumbs = [...el.querySelectorAll('[data-testid="thumb"]')];
    expect(thumbs.map((t) => t.getAttribute('data-file'))).toEqual(['1', '2', '3', '39', '40']);
    // The middle of the card is left out between the first and last shots.
    expect(el.querySelector('.strip-gap')?.getAttribute('title')).toBe('35 more');

    expect(images).toEqual([]);
    expect(el.querySelectorAll('img')).toHaveLength(0);
    await scrollIntoView(thumbs[3]);
    expect(images).toEqual(['/api/preview?file=39']);
    expect(thumbs[3].querySelector('img')?.getAttribute('src')).toBe('blob:/api/preview?file=39');
    // Seen again, it is not fetched again.
    await scrollIntoView(thumbs[3]);
    expect(images).toHaveLength(1);

    const show = [...el.querySelectorAll('button')].find((b) => b.textContent === 'Show all 40 photos');
    await act(async () => show!.click());
    expect(opened).toHaveBeenCalledOnce();
    act(() => root?.unmount());
    root = null;
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:/api/preview?file=39');
  });

  it.each([
    ['no metadata', { ...summary, files: 0, strip: null, cameras: null }, ''],
    ['all shown', { ...summary, files: 2, previews: 2, strip: [photo(1), photo(2)] }, '2 photos'],
  ])('%s', async (_, s, count) => {
    install(() => s);
    const el = await render(<ContactStrip eventId={7} cardId={3} />);
    expect(el.querySelector('[data-testid="photo-count"]')?.textContent ?? '').toBe(count);
    expect(el.querySelector('.strip-gap')).toBeNull();
  });
});

describe('captureRange', () => {
  it.each([
    ['', '', ''],
    ['2026-05-01T10:00:00', '2026-05-01T10:00:00', '2026-05-01 10:00:00'],
    ['2026-05-01T10:00:00', '2026-05-02T09:00:00', '2026-05-01 10:00:00 – 2026-05-02 09:00:00'],
  ])('%s – %s', (first, last, want) => expect(captureRange(first, last)).toBe(want));
});

describe('PhotoGrid', () => {
  const copies = (c: string) => [
    { locationId: 1, label: 'A', status: 'verified' },
    { locationId: 2, label: 'B', status: 'verified' },
    { locationId: 3, label: 'C', status: c },
  ];

  it('shows each photo with its copy on every drive and reads the next page at the end', async () => {
    const pages: PhotoPage[] = [
      { photos: [photo(1, copies('verified')), photo(2, copies('missing'))], next: { key: '2026-05-01T10:00:02', fileId: 2 } },
      { photos: [photo(3, copies('failed'))], next: null },
    ];
    install((name) => (name === 'CardPhotos' ? pages.shift() : null));
    const el = await render(<PhotoGrid eventId={7} cardId={3} label="Card 1" onClose={() => undefined} />);
    expect(calls).toEqual([{ name: 'CardPhotos', args: [7, 3, null, photoPageSize] }]);
    const copyTexts = () =>
      [...el.querySelectorAll('[data-testid="photo"]')].map((p) =>
        [...p.querySelectorAll('[data-testid="copy"]')].map((c) => c.textContent).join(' | '),
      );
    expect(copyTexts()).toEqual(['A: verified | B: verified | C: verified', 'A: verified | B: verified | C: missing']);
    expect(el.querySelector('[data-testid="photo"]')?.querySelector('.bad-text')).toBeNull();
    expect(el.querySelectorAll('[data-testid="photo"]')[1].querySelector('.bad-text')?.textContent).toBe('C: missing');
    expect(el.querySelector('h2')?.textContent).toBe('Photos of Card 1 (2+)');

    const sentinel = [...el.querySelectorAll('div')].find((d) => d.textContent === 'Loading photos…')!;
    await scrollIntoView(sentinel);
    expect(calls[1]).toEqual({ name: 'CardPhotos', args: [7, 3, { key: '2026-05-01T10:00:02', fileId: 2 }, photoPageSize] });
    expect(copyTexts()[2]).toBe('A: verified | B: verified | C: copy failed');
    expect(el.querySelector('h2')?.textContent).toBe('Photos of Card 1 (3)');
    expect(el.textContent).not.toContain('Loading photos…');
    // Previews still wait for their turn in view.
    expect(images).toEqual([]);
  });
});
