// @vitest-environment jsdom
// The frame's reactions to the back end's events, with the host faked at
// the runtime seam (the real host is exercised by the browser tests).
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { App } from '../src/App';
import type { Handler, HostWindow, Runtime } from '../src/runtime';
import type { Volume } from '../src/types';
import { renderPage, volume } from './fixtures';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const vol = (name: string): Volume => volume('/media/me/' + name, name);

class Host implements Runtime {
  mounted: Volume[] = [];
  handlers = new Map<string, Handler[]>();
  down: string | null = null;
  hostDown() {
    return this.down;
  }
  overview: unknown = null;
  call(name: string) {
    const results: Record<string, unknown> = {
      GetEventOverview: this.overview,
      ListEvents: [],
      ListDiscrepancies: [],
      MountedCards: this.mounted,
      AppInfo: { version: '1.0.0-beta.6' },
      ListOwners: [],
    };
    return Promise.resolve(results[name] ?? null);
  }
  on(name: string, h: Handler) {
    this.handlers.set(name, [...(this.handlers.get(name) ?? []), h]);
    return () => undefined;
  }
  async emit(name: string, payload: unknown) {
    await act(async () => (this.handlers.get(name) ?? []).forEach((h) => h(payload)));
  }
}

let host: Host;
let root: ReturnType<typeof createRoot>;

async function start(mounted: Volume[]) {
  host = new Host();
  host.mounted = mounted;
  (window as unknown as HostWindow).quillstow = host;
  root = await renderPage(<App />);
}

const dialogTitle = () => document.querySelector('[role=dialog] h2')?.textContent?.trim() ?? null;
const toasts = () => [...document.querySelectorAll('.toast-text')].map((t) => t.textContent);

beforeEach(() => {
  document.body.innerHTML = '';
});
afterEach(() => act(() => root.unmount()));

describe('frame', () => {
  it('does not offer a card that was in before the page opened', async () => {
    await start([vol('OLD')]);
    expect(document.querySelector('.header')?.textContent).toContain('1 card inserted');
    expect(dialogTitle()).toBeNull();
  });

  it('offers two new cards one after the other, and closes a dialog whose card is removed', async () => {
    await start([]);
    host.mounted = [vol('A'), vol('B')];
    await host.emit('card:inserted', vol('A'));
    expect(dialogTitle()).toBe('SD card inserted: A');
    expect(document.querySelectorAll('[role=dialog]')).toHaveLength(1);
    // Closing A's dialog offers the card that was waiting.
    await act(async () => {
      [...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent === 'Later')!.dispatchEvent(
        new MouseEvent('click', { bubbles: true }),
      );
    });
    expect(dialogTitle()).toBe('SD card inserted: B');
    host.mounted = [vol('A')];
    await host.emit('card:removed', vol('B'));
    expect(dialogTitle()).toBeNull();
    expect(document.querySelector('.header')?.textContent).toContain('1 card inserted');
  });

  it('toasts finished backups and drive events', async () => {
    await start([]);
    await host.emit('ingest:finished', { ingestId: 9, status: 'done', verified: 8, failed: 0 });
    await host.emit('location:connected', { locationId: 1, label: 'T7', moved: true, rootPath: '/media/me/T7 1', checksOff: false });
    await host.emit('location:checked', { locationId: 1, discrepancies: [{}], error: 'drive not responding' });
    expect(toasts()).toEqual([
      'Backup finished: 8 copies verified',
      'T7 connected (now at /media/me/T7 1) — checking its backups…',
      'Location check failed: drive not responding',
    ]);
    expect(document.querySelector('.toast-error .toast-text')?.textContent).toBe('Location check failed: drive not responding');
  });

  it('clears a failure toast in place once its drive, card or copies are back', async () => {
    await start([]);
    const copying = { ingestId: 3, eventId: 1, cardId: 2, cardLabel: 'EOS_R6-c2', phase: 'copying', locations: [{ locationId: 4, label: 'Drive A', busy: 1 }] };
    await host.emit('ingests:progress', [copying]);
    await host.emit('location:disconnected', { locationId: 4, label: 'Drive A', moved: false, checksOff: false, rootPath: '/m/A' });
    await host.emit('location:disconnected', { locationId: 5, label: 'Drive B', moved: false, checksOff: false, rootPath: '/m/B' });
    expect(toasts()).toEqual(['Drive A was disconnected during a backup: plug it in again', 'Drive B disconnected']);
    await host.emit('location:connected', { locationId: 4, label: 'Drive A', moved: false, checksOff: false, rootPath: '/m/A' });
    expect(toasts()).toEqual(['Drive A is back — checking its backups…', 'Drive B disconnected']);
    expect(document.querySelector('.toast')?.className).toContain('toast-ok');

    // A card taken out: its toast turns into its return when it is inserted again.
    const reason = 'EOS_R6 was removed during the backup: insert it again to finish (9 files left)';
    await host.emit('ingest:finished', { ingestId: 3, status: 'failed', verified: 2, failed: 0, reason, cardRemoved: true, eventId: 1, cardId: 2, volumePath: '/media/me/EOS_R6' });
    expect(toasts()).toContain(reason);
    await host.emit('card:inserted', vol('EOS_R6'));
    expect(toasts()).not.toContain(reason);
    expect(toasts()).toContain('EOS_R6 is back: back it up to copy the files left');

    // The next backup of the card takes the place of the last one's failure.
    await host.emit('ingest:finished', { ingestId: 4, status: 'failed', verified: 2, failed: 3, eventId: 1, cardId: 2 });
    await host.emit('ingest:finished', { ingestId: 5, status: 'done', verified: 6, failed: 0, eventId: 1, cardId: 2 });
    expect(toasts()).not.toContain('Backup finished with 3 failed copies');
    expect(toasts()).toContain('Backup finished: 6 copies verified');

    // Failed copies made good (repaired from another drive): said in place.
    await host.emit('ingest:finished', { ingestId: 6, status: 'failed', verified: 2, failed: 1, eventId: 1, cardId: 3 });
    const summary = { cardId: 3, label: 'EOS-c3', failedCopies: 1, filesBelowMinimum: 1 };
    host.overview = { cards: [summary] };
    await host.emit('card:changed', { eventId: 1, cardId: 3 });
    expect(toasts()).toContain('Backup finished with 1 failed copy');
    host.overview = { cards: [{ ...summary, failedCopies: 0, filesBelowMinimum: 0 }] };
    await host.emit('card:changed', { eventId: 1, cardId: 3 });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(toasts()).not.toContain('Backup finished with 1 failed copy');
    expect(toasts()).toContain('EOS-c3: every failed copy is made good');
  });

  it('shows one screen in words once the host no longer accepts the page, not a toast per call', async () => {
    await start([]);
    await host.emit('ingest:finished', { ingestId: 9, status: 'done', verified: 8, failed: 0 });
    await host.emit('session:lost', null);
    expect(document.querySelector('[role=alert] h1')?.textContent).toBe(
      'Quillstow was restarted: open the address it printed again',
    );
    expect(toasts()).toEqual([]);
    expect(document.querySelector('.nav')).toBeNull();
  });

  it('shows one banner while the host is away, greys the screen and gives way on its return', async () => {
    await start([]);
    const live = () => document.querySelector('.app-live')!;
    host.down = 'Failed to fetch';
    await host.emit('host:lost', 'Failed to fetch');
    const alerts = document.querySelectorAll('[role=alert]');
    expect(alerts).toHaveLength(1);
    expect(alerts[0].textContent).toBe('Quillstow is not running, or this page lost it: start Quillstow again (Failed to fetch)');
    expect(live().hasAttribute('inert')).toBe(true);
    expect(document.querySelector('.app')!.classList.contains('host-lost')).toBe(true);
    host.down = null;
    await host.emit('host:back', null);
    expect(document.querySelectorAll('[role=alert]')).toHaveLength(0);
    expect(live().hasAttribute('inert')).toBe(false);
    expect(document.querySelector('.nav')).not.toBeNull();
  });

  it('keeps the screen in the address: a reload opens it again, Back returns', async () => {
    window.history.replaceState(null, '', '/#/event/42');
    await start([]);
    expect(document.querySelector('.nav-btn.active')?.textContent).toContain('Events');
    const nav = (label: string) =>
      act(async () => {
        [...document.querySelectorAll('.nav-btn')].find((b) => b.textContent?.startsWith(label))!.dispatchEvent(
          new MouseEvent('click', { bubbles: true }),
        );
      });
    await nav('Locations');
    expect(window.location.hash).toBe('#/locations');
    await nav('Audit log');
    expect(window.location.hash).toBe('#/audit');
    await act(async () => {
      window.history.back();
      await new Promise((r) => setTimeout(r, 50));
    });
    expect(window.location.hash).toBe('#/locations');
    expect(document.querySelector('.nav-btn.active')?.textContent).toContain('Locations');
    window.history.replaceState(null, '', '/');
  });
});
