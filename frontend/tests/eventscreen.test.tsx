// @vitest-environment jsdom
// Catalogues upgraded from before card owners hold events of layout 1, which
// a fresh back end never creates; the screen is fed such records here.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { EventScreen } from '../src/components/EventScreen';
import { PageStateProvider } from '../src/state';
import type { HostWindow, Runtime } from '../src/runtime';
import type { CardSummary, EventOverview } from '../src/types';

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
    state,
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
