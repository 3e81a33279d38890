// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { createRuntime, desktopRuntime, webRuntime } from '../src/runtime';
import type { HostWindow } from '../src/runtime';

class FakeEventSource {
  static last: FakeEventSource | null = null;
  url: string;
  listeners = new Map<string, ((ev: Event) => void)[]>();
  constructor(url: string) {
    this.url = url;
    FakeEventSource.last = this;
  }
  addEventListener(name: string, fn: (ev: Event) => void) {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), fn]);
  }
  fire(name: string, data: string) {
    for (const fn of this.listeners.get(name) ?? []) fn(new MessageEvent(name, { data }));
  }
}

function respond(status: number, body: string) {
  return Promise.resolve(new Response(body, { status }));
}

describe('web transport', () => {
  it('posts the arguments as a JSON array with the page cookie', async () => {
    const fetchFn = vi.fn((_url: string, _init: RequestInit) => respond(200, '{"id":7}'));
    const rt = webRuntime(fetchFn, undefined);
    await expect(rt.call('CreateEvent', 'Gala', '2026-05-01', 2, [1, 2])).resolves.toEqual({ id: 7 });
    const [url, init] = fetchFn.mock.calls[0];
    expect(url).toBe('/api/call/CreateEvent');
    expect(init.method).toBe('POST');
    expect(init.body).toBe('["Gala","2026-05-01",2,[1,2]]');
    expect(init.credentials).toBe('same-origin');
    expect((init.headers as Record<string, string>)['Content-Type']).toBe('application/json');
  });

  it.each([
    [200, 'null', { ok: null }],
    [200, '', { ok: null }],
    [200, '"text"', { ok: 'text' }],
    [400, '{"error":"event is not open"}', { err: 'event is not open' }],
    [400, 'broken', { err: 'ListEvents failed (status 400)' }],
    [401, '', { err: 'ListEvents failed (status 401)' }],
    [500, 'oops', { err: 'ListEvents failed (status 500)' }],
  ])('status %s with %j', async (status, body, want) => {
    const rt = webRuntime(() => respond(status, body), undefined);
    const p = rt.call('ListEvents');
    if ('ok' in want) await expect(p).resolves.toEqual(want.ok);
    else await expect(p).rejects.toThrow(new Error(want.err));
  });

  it('delivers server-sent events by name, parsed, to every listener until unsubscribed', () => {
    const rt = webRuntime(() => respond(200, ''), FakeEventSource as unknown as typeof EventSource);
    const got: unknown[] = [];
    const other: unknown[] = [];
    const off = rt.on('data:changed', (p) => got.push(p));
    rt.on('data:changed', (p) => other.push(p));
    rt.on('ingest:finished', (p) => got.push(p));
    const es = FakeEventSource.last!;
    expect(es.url).toBe('/api/events');
    // One browser listener per name, however many page handlers.
    expect(es.listeners.get('data:changed')).toHaveLength(1);
    es.fire('data:changed', 'null');
    es.fire('ingest:finished', '{"ingestId":3,"status":"done"}');
    off();
    es.fire('data:changed', 'null');
    expect(got).toEqual([null, { ingestId: 3, status: 'done' }]);
    expect(other).toEqual([null, null]);
  });
});

describe('desktop transport', () => {
  function host() {
    const posted: string[] = [];
    const win: HostWindow = {};
    const rt = desktopRuntime(win, { postMessage: (t) => posted.push(t) });
    return { win, rt, posted };
  }

  it('matches replies to calls by id, in any order', async () => {
    const { win, rt, posted } = host();
    const a = rt.call('ListEvents');
    const b = rt.call('InspectCard', 3, '/v/CARD');
    const [ma, mb] = posted.map((t) => JSON.parse(t));
    expect(ma).toEqual({ id: ma.id, name: 'ListEvents', args: [] });
    expect(mb).toEqual({ id: mb.id, name: 'InspectCard', args: [3, '/v/CARD'] });
    expect(ma.id).not.toBe(mb.id);
    win.__quillstowReply!(mb.id, false, 'card at /v/CARD is no longer inserted');
    win.__quillstowReply!(ma.id, true, [{ id: 1 }]);
    await expect(a).resolves.toEqual([{ id: 1 }]);
    await expect(b).rejects.toThrow('card at /v/CARD is no longer inserted');
    // A second reply for the same id is ignored.
    expect(() => win.__quillstowReply!(ma.id, true, null)).not.toThrow();
  });

  it('answers null for an operation without a result', async () => {
    const { win, rt, posted } = host();
    const p = rt.call('ShowLog');
    win.__quillstowReply!(JSON.parse(posted[0]).id, true, undefined);
    await expect(p).resolves.toBeNull();
  });

  it('delivers events to listeners and stops after unsubscribe', () => {
    const { win, rt } = host();
    const got: unknown[] = [];
    const off = rt.on('card:inserted', (p) => got.push(p));
    win.__quillstowEvent!('card:inserted', { path: '/v/A' });
    win.__quillstowEvent!('card:removed', { path: '/v/A' });
    off();
    win.__quillstowEvent!('card:inserted', { path: '/v/B' });
    expect(got).toEqual([{ path: '/v/A' }]);
  });

  it('rejects when the message cannot be posted', async () => {
    const win: HostWindow = {};
    const rt = desktopRuntime(win, {
      postMessage: () => {
        throw new Error('handler gone');
      },
    });
    await expect(rt.call('ListEvents')).rejects.toThrow('handler gone');
  });
});

describe('choosing the transport', () => {
  it('uses the WebKit handler when the desktop host provides one, else HTTP', async () => {
    const posted: string[] = [];
    const desktop = Object.assign(Object.create(window), {
      webkit: { messageHandlers: { quillstow: { postMessage: (t: string) => posted.push(t) } } },
    });
    void createRuntime(desktop).call('AppInfo');
    expect(JSON.parse(posted[0]).name).toBe('AppInfo');

    const fetchFn = vi.fn(() => respond(200, '{"version":"1"}'));
    const web = Object.assign(Object.create(window), { fetch: fetchFn, EventSource: FakeEventSource });
    await expect(createRuntime(web).call('AppInfo')).resolves.toEqual({ version: '1' });
    expect(fetchFn).toHaveBeenCalledOnce();
  });
});
