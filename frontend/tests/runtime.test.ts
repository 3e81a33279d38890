// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import {
  attachmentName,
  createRuntime,
  desktopRuntime,
  hostLostText,
  sessionLostText,
  takeToken,
  webRuntime,
} from '../src/runtime';
import type { HostWindow } from '../src/runtime';

class FakeEventSource {
  static all: FakeEventSource[] = [];
  url: string;
  closed = false;
  listeners = new Map<string, ((ev: Event) => void)[]>();
  constructor(url: string) {
    this.url = url;
    FakeEventSource.all.push(this);
  }
  addEventListener(name: string, fn: (ev: Event) => void) {
    this.listeners.set(name, [...(this.listeners.get(name) ?? [])].concat(fn));
  }
  close() {
    this.closed = true;
  }
  fire(name: string, data?: string) {
    for (const fn of this.listeners.get(name) ?? []) fn(new MessageEvent(name, { data }));
  }
}

function respond(status: number, body: string) {
  return Promise.resolve(new Response(body, { status }));
}

// Settles the promises the runtime awaits (the ticket request and its body).
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('web transport', () => {
  it('posts the arguments as a JSON array with the bearer token and no cookies', async () => {
    const fetchFn = vi.fn((_url: string, _init: RequestInit) => respond(200, '{"id":7}'));
    const rt = webRuntime(fetchFn, undefined, 'secret');
    await expect(rt.call('CreateEvent', 'Gala', '2026-05-01', 2, [1, 2])).resolves.toEqual({ id: 7 });
    const [url, init] = fetchFn.mock.calls[0];
    expect(url).toBe('/api/call/CreateEvent');
    expect(init.method).toBe('POST');
    expect(init.body).toBe('["Gala","2026-05-01",2,[1,2]]');
    expect(init.credentials).toBe('omit');
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer secret' });
  });

  it('reads the log behind the token, from an offset or its tail', async () => {
    const chunk = { size: 30, from: 10, next: 30, text: 'a line\n' };
    const fetchFn = vi.fn((_url: string, _init: RequestInit) => respond(200, JSON.stringify(chunk)));
    const rt = webRuntime(fetchFn, undefined, 'secret');
    await expect(rt.readLog!(-1)).resolves.toEqual(chunk);
    await rt.readLog!(30);
    expect(fetchFn.mock.calls.map(([url, init]) => [url, init.method, init.headers, init.credentials])).toEqual([
      ['/api/log', 'GET', { Authorization: 'Bearer secret' }, 'omit'],
      ['/api/log?from=30', 'GET', { Authorization: 'Bearer secret' }, 'omit'],
    ]);
    const refused = webRuntime(() => respond(404, '{"error":"q.log: No such file or directory"}'), undefined, 's');
    await expect(refused.readLog!(0)).rejects.toThrow('q.log: No such file or directory');
    await expect(webRuntime(() => respond(401, ''), undefined, 's').readLog!(0)).rejects.toThrow('Quillstow was restarted');
  });

  it.each([
    [200, 'null', { ok: null }],
    [200, '', { ok: null }],
    [200, '"text"', { ok: 'text' }],
    [400, '{"error":"event is not open"}', { err: 'event is not open' }],
    [400, 'broken', { err: 'ListEvents failed (status 400)' }],
    [401, '', { err: sessionLostText }],
    [404, '{"error":"unknown operation"}', { err: 'ListEvents failed (status 404)' }],
    [500, 'oops', { err: 'ListEvents failed (status 500)' }],
  ])('status %s with %j', async (status, body, want) => {
    const rt = webRuntime(() => respond(status, body), undefined, 'secret');
    const p = rt.call('ListEvents');
    if ('ok' in want) await expect(p).resolves.toEqual(want.ok);
    else await expect(p).rejects.toThrow(new Error(want.err));
  });

  it('opens the event stream with a ticket and delivers events by name, parsed, until unsubscribed', async () => {
    FakeEventSource.all = [];
    const fetchFn = vi.fn((url: string, _init: RequestInit) =>
      respond(200, url === '/api/ticket' ? '{"ticket":"t/1"}' : ''),
    );
    const rt = webRuntime(fetchFn, FakeEventSource as unknown as typeof EventSource, 'secret');
    const got: unknown[] = [];
    const other: unknown[] = [];
    const off = rt.on('data:changed', (p) => got.push(p));
    rt.on('data:changed', (p) => other.push(p));
    await settle();
    rt.on('ingest:finished', (p) => got.push(p));
    expect(fetchFn).toHaveBeenCalledOnce();
    const [url, init] = fetchFn.mock.calls[0];
    expect(url).toBe('/api/ticket');
    expect(init).toMatchObject({ method: 'POST', headers: { Authorization: 'Bearer secret' }, credentials: 'omit' });
    expect(FakeEventSource.all).toHaveLength(1);
    const es = FakeEventSource.all[0];
    expect(es.url).toBe('/api/events?ticket=t%2F1');
    // One browser listener per name, however many page handlers.
    expect(es.listeners.get('data:changed')).toHaveLength(1);
    es.fire('open');
    es.fire('data:changed', 'null');
    es.fire('ingest:finished', '{"ingestId":3,"status":"done"}');
    off();
    es.fire('data:changed', 'null');
    expect(got).toEqual([null, { ingestId: 3, status: 'done' }]);
    expect(other).toEqual([null, null]);
  });

  it('replaces a broken stream with a new ticket, backing off, and has the page reload once it is back', async () => {
    FakeEventSource.all = [];
    const delays: number[] = [];
    const pending: (() => void)[] = [];
    const timers = {
      setTimeout: (fn: () => void, ms: number) => {
        delays.push(ms);
        pending.push(fn);
      },
    };
    let ticket = 0;
    let down = false;
    const fetchFn = vi.fn(() => (down ? respond(503, '') : respond(200, `{"ticket":"t${++ticket}"}`)));
    const rt = webRuntime(fetchFn, FakeEventSource as unknown as typeof EventSource, 'secret', timers);
    const changed: unknown[] = [];
    const cards: unknown[] = [];
    rt.on('data:changed', (p) => changed.push(p));
    rt.on('card:inserted', (p) => cards.push(p));
    await settle();
    const first = FakeEventSource.all[0];
    first.fire('open');
    expect(changed).toEqual([]);

    down = true;
    first.fire('error');
    expect(first.closed).toBe(true);
    pending.shift()!();
    await settle();
    expect(FakeEventSource.all).toHaveLength(1); // the ticket was refused: try again later
    pending.shift()!(); // the broken stream's deadline: the host did answer, so it is not gone
    pending.shift()!();
    await settle();
    down = false;
    pending.shift()!();
    await settle();
    expect(delays).toEqual([1000, 2500, 2000, 4000]);
    expect(FakeEventSource.all.map((e) => e.url)).toEqual(['/api/events?ticket=t1', '/api/events?ticket=t2']);
    const second = FakeEventSource.all[1];
    second.fire('open');
    expect(changed).toEqual([null]);
    second.fire('card:inserted', '{"path":"/v/A"}');
    expect(cards).toEqual([{ path: '/v/A' }]);
    second.fire('error');
    expect(delays.slice(-2)).toEqual([1000, 2500]); // an open stream starts the back-off afresh
  });
});

describe('a token the host no longer accepts', () => {
  it('is told once, and nothing more is sent: no calls, no new event stream', async () => {
    FakeEventSource.all = [];
    const pending: (() => void)[] = [];
    const timers = { setTimeout: (fn: () => void) => void pending.push(fn) };
    let refuse = false;
    const fetchFn = vi.fn((url: string) =>
      refuse ? respond(401, '{"error":"missing or wrong token"}') : respond(200, url === '/api/ticket' ? '{"ticket":"t1"}' : '[]'),
    );
    const rt = webRuntime(fetchFn, FakeEventSource as unknown as typeof EventSource, 'old', timers);
    const lost: unknown[] = [];
    rt.on('session:lost', (p) => lost.push(p));
    await settle();
    await expect(rt.call('ListEvents')).resolves.toEqual([]);

    // The program was started again with a new token: the stream breaks and
    // its new ticket is refused.
    refuse = true;
    FakeEventSource.all[0].fire('error');
    pending.shift()!();
    await settle();
    expect(lost).toEqual([null]);
    // Only the broken stream's deadline is left, and it sends nothing.
    pending.splice(0).forEach((fn) => fn());
    expect(pending).toHaveLength(0);
    const sent = fetchFn.mock.calls.length;
    await expect(rt.call('ListEvents')).rejects.toThrow(sessionLostText);
    await expect(rt.call('MountedCards')).rejects.toThrow(sessionLostText);
    await expect(rt.download!('/api/report?event=1&format=csv')).rejects.toThrow(sessionLostText);
    expect(fetchFn.mock.calls.length).toBe(sent);
    expect(lost).toEqual([null]);
    expect(FakeEventSource.all).toHaveLength(1);
  });

  it('refused on a call ends the event stream too', async () => {
    FakeEventSource.all = [];
    const fetchFn = vi.fn((url: string) => (url === '/api/ticket' ? respond(200, '{"ticket":"t1"}') : respond(401, '')));
    const rt = webRuntime(fetchFn, FakeEventSource as unknown as typeof EventSource, 'old');
    let lost = 0;
    rt.on('session:lost', () => lost++);
    await settle();
    await Promise.allSettled([rt.call('ListEvents'), rt.call('MountedCards')]);
    expect(lost).toBe(1);
    expect(FakeEventSource.all[0].closed).toBe(true);
  });
});

describe('a host that stops answering', () => {
  type Host = 'up' | 'dead' | 'hung' | 'restarted';
  // A fake clock drives the runtime's timers; the host answers as `host` says.
  function rig() {
    vi.useFakeTimers();
    FakeEventSource.all = [];
    const state = { host: 'up' as Host };
    const fetchFn = vi.fn((url: string) => {
      if (state.host === 'dead') return Promise.reject(new TypeError('Failed to fetch'));
      if (state.host === 'hung') return new Promise<Response>(() => undefined);
      if (state.host === 'restarted') return respond(401, '');
      if (url === '/api/call/Broken') return respond(500, '');
      return respond(200, url === '/api/ticket' ? '{"ticket":"t"}' : '[]');
    });
    const timers = { setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms) };
    const rt = webRuntime(fetchFn, FakeEventSource as unknown as typeof EventSource, 'tok', timers);
    const seen: string[] = [];
    for (const name of ['host:lost', 'host:back', 'session:lost', 'data:changed']) {
      rt.on(name, (p) => seen.push(p === null ? name : `${name} ${String(p)}`));
    }
    const stream = () => FakeEventSource.all[FakeEventSource.all.length - 1];
    return { state, rt, seen, stream, fetchFn };
  }
  // Advances the clock until cond holds, returning the time it took.
  async function until(cond: () => boolean, limit = 60000): Promise<number> {
    let t = 0;
    while (!cond()) {
      if (t >= limit) throw new Error('never happened');
      await vi.advanceTimersByTimeAsync(50);
      t += 50;
    }
    return t;
  }

  it.each([
    ['dead', 'Failed to fetch'],
    ['hung', 'event stream closed'],
  ] as const)('a broken stream with the host %s is "lost" within 3 s, with the reason', async (host, reason) => {
    const { state, rt, seen, stream } = rig();
    try {
      await vi.advanceTimersByTimeAsync(0);
      stream().fire('open');
      state.host = host;
      stream().fire('error');
      expect(await until(() => seen.length > 0)).toBeLessThanOrEqual(3000);
      expect(seen).toEqual([`host:lost ${reason}`]);
      expect(rt.hostDown!()).toBe(reason);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a call the host never answers makes it "lost" once; an HTTP error does not', async () => {
    const { state, rt, seen } = rig();
    try {
      await vi.advanceTimersByTimeAsync(0);
      await expect(rt.call('Broken')).rejects.toThrow('status 500');
      expect(rt.hostDown!()).toBeNull();
      state.host = 'dead';
      await expect(rt.call('ListEvents')).rejects.toThrow(`${hostLostText} (Failed to fetch)`);
      await expect(rt.call('MountedCards')).rejects.toThrow(hostLostText);
      expect(seen).toEqual(['host:lost Failed to fetch']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('is probed at least every 2 s, and its return makes the page live and reload once', async () => {
    const { state, rt, seen, stream } = rig();
    try {
      await vi.advanceTimersByTimeAsync(0);
      stream().fire('open');
      state.host = 'dead';
      await expect(rt.call('ListEvents')).rejects.toThrow(hostLostText);
      // Away for long enough that a plain backoff would have grown past 2 s.
      await vi.advanceTimersByTimeAsync(30000);
      const streams = FakeEventSource.all.length;
      state.host = 'up';
      expect(await until(() => rt.hostDown!() === null)).toBeLessThanOrEqual(2100);
      expect(FakeEventSource.all.length).toBe(streams + 1);
      stream().fire('open');
      expect(seen).toEqual(['host:lost Failed to fetch', 'host:back', 'data:changed']);
      await expect(rt.call('ListEvents')).resolves.toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a host started again with another token is a lost session, not a lost host', async () => {
    const { state, rt, seen, stream } = rig();
    try {
      await vi.advanceTimersByTimeAsync(0);
      stream().fire('open');
      state.host = 'restarted';
      stream().fire('error');
      await until(() => seen.length > 0);
      await vi.advanceTimersByTimeAsync(5000);
      expect(seen).toEqual(['session:lost']);
      expect(rt.hostDown!()).toBeNull();

      // Unreachable first, then answering with another token (it was started
      // again): the lost-host banner gives way to the restarted-host screen.
      const b = rig();
      await vi.advanceTimersByTimeAsync(0);
      b.state.host = 'dead';
      await expect(b.rt.call('ListEvents')).rejects.toThrow(hostLostText);
      b.state.host = 'restarted';
      await until(() => b.seen.includes('session:lost'));
      expect(b.seen).toEqual(['host:lost Failed to fetch', 'host:back', 'session:lost']);
      await expect(b.rt.call('ListEvents')).rejects.toThrow(sessionLostText);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('images', () => {
  it('fetches a preview with the bearer header and shows it from an object address', async () => {
    const fetchFn = vi.fn((_url: string, _init: RequestInit) =>
      Promise.resolve(new Response(new Uint8Array([0xff, 0xd8, 0xff]), { status: 200, headers: { 'Content-Type': 'image/jpeg' } })),
    );
    const made: Blob[] = [];
    // jsdom has no object addresses: the test stands one in.
    const had = Object.getOwnPropertyDescriptor(URL, 'createObjectURL');
    const create = vi.fn((b: Blob) => {
      made.push(b);
      return 'blob:preview-1';
    });
    Object.defineProperty(URL, 'createObjectURL', { value: create, configurable: true, writable: true });
    try {
      const rt = webRuntime(fetchFn, undefined, 'secret', globalThis);
      await expect(rt.image!('/api/preview?file=1')).resolves.toBe('blob:preview-1');
      const [url, init] = fetchFn.mock.calls[0];
      expect(url).toBe('/api/preview?file=1');
      expect(init).toMatchObject({ method: 'GET', headers: { Authorization: 'Bearer secret' }, credentials: 'omit' });
      expect([...new Uint8Array(await made[0].arrayBuffer())]).toEqual([0xff, 0xd8, 0xff]);

      // A file without a preview is the host's 404: an error, no address.
      const none = webRuntime(() => respond(404, '{"error":"no preview of that file"}'), undefined, 'secret', globalThis);
      await expect(none.image!('/api/preview?file=2')).rejects.toThrow('no preview of that file');
      expect(create).toHaveBeenCalledTimes(1);
    } finally {
      if (had) Object.defineProperty(URL, 'createObjectURL', had);
      else delete (URL as { createObjectURL?: unknown }).createObjectURL;
    }
  });
});

describe('downloads', () => {
  it('fetches with the bearer header and saves under the host\'s file name', async () => {
    const saved: [string, string][] = [];
    const fetchFn = vi.fn((_url: string, _init: RequestInit) =>
      Promise.resolve(
        new Response('card,owner\n', {
          status: 200,
          headers: { 'Content-Disposition': 'attachment; filename="2024-06-01_Gala.csv"' },
        }),
      ),
    );
    const rt = webRuntime(fetchFn, undefined, 'secret', globalThis, (blob, name) => {
      void blob.text().then((t) => saved.push([name, t]));
    });
    await expect(rt.download!('/api/report?event=3&format=csv')).resolves.toBe('2024-06-01_Gala.csv');
    await settle();
    expect(saved).toEqual([['2024-06-01_Gala.csv', 'card,owner\n']]);
    const [url, init] = fetchFn.mock.calls[0];
    expect(url).toBe('/api/report?event=3&format=csv');
    expect(init).toMatchObject({ method: 'GET', headers: { Authorization: 'Bearer secret' }, credentials: 'omit' });
  });

  it('fails with the host\'s message and saves nothing', async () => {
    const saveBlob = vi.fn();
    const rt = webRuntime(() => respond(404, '{"error":"not found"}'), undefined, 'secret', globalThis, saveBlob);
    await expect(rt.download!('/api/report?event=9&format=csv')).rejects.toThrow('not found');
    expect(saveBlob).not.toHaveBeenCalled();
  });

  it.each([
    ['attachment; filename="a.csv"', 'a.csv'],
    ['attachment; filename=b.json', 'b.json'],
    ['attachment; filename="../../x/c.csv"', 'c.csv'],
    ['attachment', ''],
    [null, ''],
  ])('names %j as %j', (header, want) => {
    expect(attachmentName(header)).toBe(want);
  });
});

describe('the token', () => {
  function tab(address: string, stored?: string) {
    const url = new URL(address);
    const storage = new Map<string, string>(stored ? [['quillstow.token', stored]] : []);
    const replaced: string[] = [];
    const win = {
      location: { pathname: url.pathname, search: url.search, hash: url.hash } as Location,
      history: { state: null, replaceState: (_s: unknown, _t: string, u: string) => replaced.push(u) } as unknown as History,
      sessionStorage: {
        getItem: (k: string) => storage.get(k) ?? null,
        setItem: (k: string, v: string) => void storage.set(k, v),
      } as Storage,
    };
    return { token: takeToken(win), stored: storage.get('quillstow.token'), replaced };
  }

  it.each([
    ['the fragment', 'http://127.0.0.1:5/#token=abc', undefined, 'abc', ['/']],
    ['an old link query', 'http://127.0.0.1:5/?token=abc', undefined, 'abc', ['/']],
    ['the fragment over a stored one', 'http://127.0.0.1:5/#token=new', 'old', 'new', ['/']],
    ['other parts kept', 'http://127.0.0.1:5/x?a=1&token=abc#b=2', undefined, 'abc', ['/x?a=1#b=2']],
    ['beside the route', 'http://127.0.0.1:5/#/event/3&token=abc', undefined, 'abc', ['/#/event/3']],
    ['before the route', 'http://127.0.0.1:5/#token=abc&/audit', undefined, 'abc', ['/#/audit']],
    ['the tab storage after a reload', 'http://127.0.0.1:5/', 'abc', 'abc', []],
  ])('comes from %s and leaves the address bar', (_what, address, stored, want, replaced) => {
    const t = tab(address, stored);
    expect(t.token).toBe(want);
    expect(t.stored).toBe(want);
    expect(t.replaced).toEqual(replaced);
  });

  it('is empty when the page was opened without one', () => {
    expect(tab('http://127.0.0.1:5/').token).toBe('');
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

    window.history.replaceState(null, '', '/#token=tok');
    const fetchFn = vi.fn((_url: string, _init: RequestInit) => respond(200, '{"version":"1"}'));
    const web = Object.assign(Object.create(window), {
      fetch: fetchFn,
      EventSource: FakeEventSource,
      location: window.location,
      history: window.history,
      sessionStorage: window.sessionStorage,
    });
    await expect(createRuntime(web).call('AppInfo')).resolves.toEqual({ version: '1' });
    expect(fetchFn).toHaveBeenCalledOnce();
    expect((fetchFn.mock.calls[0][1].headers as Record<string, string>).Authorization).toBe('Bearer tok');
    expect(window.location.hash).toBe('');
    expect(window.sessionStorage.getItem('quillstow.token')).toBe('tok');
  });
});
