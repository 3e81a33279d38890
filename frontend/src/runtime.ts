// The page's one door to the back end. It picks the transport of the host it
// runs in: the desktop window's WebKit message handler, or the loopback web
// host's HTTP calls and server-sent events, authorised by the token the page
// was opened with. Screens only see call() and on().

export type Handler = (payload: unknown) => void;

export interface Runtime {
  call(name: string, ...args: unknown[]): Promise<unknown>;
  on(name: string, handler: Handler): () => void;
  /**
   * The log's whole lines from an offset (its last lines for -1), where a
   * browser cannot reveal the file; absent in the window, which can.
   */
  readLog?(from: number): Promise<LogChunk>;
}

export interface LogChunk {
  size: number;
  from: number;
  next: number;
  text: string;
}

interface WebkitHandler {
  postMessage(text: string): void;
}

export interface HostWindow {
  webkit?: { messageHandlers?: { quillstow?: WebkitHandler } };
  __quillstowReply?: (id: number, ok: boolean, value: unknown) => void;
  __quillstowEvent?: (name: string, payload: unknown) => void;
  quillstow?: Runtime;
}

type FetchFn = (input: string, init: RequestInit) => Promise<Response>;
type EventSourceCtor = new (url: string) => EventSource;

class Listeners {
  private byName = new Map<string, Set<Handler>>();

  add(name: string, h: Handler): () => void {
    let set = this.byName.get(name);
    if (!set) {
      set = new Set();
      this.byName.set(name, set);
    }
    set.add(h);
    return () => {
      set!.delete(h);
    };
  }

  emit(name: string, payload: unknown): void {
    // A copy, so a handler that unsubscribes does not disturb the loop.
    for (const h of [...(this.byName.get(name) ?? [])]) {
      try {
        h(payload);
      } catch (e) {
        console.error(`handler of ${name} failed`, e);
      }
    }
  }
}

/** Desktop host: request/reply by id over the WebKit message handler. */
export function desktopRuntime(win: HostWindow, handler: WebkitHandler): Runtime {
  const listeners = new Listeners();
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  let nextId = 1;

  win.__quillstowReply = (id, ok, value) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value ?? null);
    else p.reject(new Error(typeof value === 'string' ? value : String(value)));
  };
  win.__quillstowEvent = (name, payload) => listeners.emit(name, payload);

  return {
    call(name, ...args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          handler.postMessage(JSON.stringify({ id, name, args }));
        } catch (e) {
          pending.delete(id);
          reject(e instanceof Error ? e : new Error(String(e)));
        }
      });
    },
    on: (name, h) => listeners.add(name, h),
  };
}

const tokenKey = 'quillstow.token';

/**
 * The web host's token: from the address's fragment (#token=…, which no server
 * sees) or, for old links, its query; otherwise from this tab's sessionStorage.
 * It is kept there (per tab and port, gone with the tab) and taken out of the
 * address bar, so it is neither bookmarked nor shown. Never a cookie: the
 * browser would send one to every server on 127.0.0.1, whatever its port.
 */
export function takeToken(win: Pick<Window, 'location' | 'history' | 'sessionStorage'>): string {
  const loc = win.location;
  const hash = new URLSearchParams(loc.hash.replace(/^#/, ''));
  const query = new URLSearchParams(loc.search);
  const given = hash.get('token') || query.get('token') || '';
  let stored = '';
  try {
    stored = win.sessionStorage.getItem(tokenKey) ?? '';
    if (given) win.sessionStorage.setItem(tokenKey, given);
  } catch {
    // Storage refused (private mode): the token lives in memory only.
  }
  if (hash.has('token') || query.has('token')) {
    hash.delete('token');
    query.delete('token');
    const q = query.toString();
    const h = hash.toString();
    win.history.replaceState(win.history.state, '', loc.pathname + (q ? '?' + q : '') + (h ? '#' + h : ''));
  }
  return given || stored;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
}

const firstRetry = 1000;
const lastRetry = 10000;

/**
 * Web host: POST /api/call/NAME with the bearer token, and one EventSource on
 * /api/events. EventSource cannot send a header, so each stream is opened
 * with a single-use ticket from POST /api/ticket; the browser's own reconnect
 * would reuse a spent ticket, so a broken stream is replaced by a new one,
 * and the page reloads what it shows once the new one is open.
 */
export function webRuntime(
  fetchFn: FetchFn,
  EventSourceImpl: EventSourceCtor | undefined,
  token: string,
  timers: Timers = globalThis,
): Runtime {
  const listeners = new Listeners();
  const names = new Set<string>();
  const auth: Record<string, string> = token ? { Authorization: 'Bearer ' + token } : {};
  let source: EventSource | null = null;
  let connecting = false;
  let everOpen = false;
  let retry = firstRetry;

  const deliver = (name: string) => (ev: Event) => {
    const data = (ev as MessageEvent).data;
    let payload: unknown = null;
    if (typeof data === 'string' && data !== '') {
      try {
        payload = JSON.parse(data);
      } catch {
        payload = data;
      }
    }
    listeners.emit(name, payload);
  };

  const later = () => {
    timers.setTimeout(() => void connect(), retry);
    retry = Math.min(retry * 2, lastRetry);
  };

  const connect = async () => {
    if (!EventSourceImpl || source || connecting) return;
    connecting = true;
    try {
      const res = await fetchFn('/api/ticket', { method: 'POST', headers: auth, credentials: 'omit' });
      const body = res.status === 200 ? ((await res.json()) as { ticket?: unknown }) : null;
      if (typeof body?.ticket !== 'string') throw new Error(`no event ticket (status ${res.status})`);
      const es = new EventSourceImpl('/api/events?ticket=' + encodeURIComponent(body.ticket));
      source = es;
      for (const name of names) es.addEventListener(name, deliver(name));
      es.addEventListener('open', () => {
        retry = firstRetry;
        // Events sent while the page was away are lost: screens reload.
        if (everOpen) listeners.emit('data:changed', null);
        everOpen = true;
      });
      es.addEventListener('error', () => {
        es.close();
        if (source === es) source = null;
        later();
      });
    } catch {
      later();
    } finally {
      connecting = false;
    }
  };

  return {
    async call(name, ...args) {
      const res = await fetchFn('/api/call/' + encodeURIComponent(name), {
        method: 'POST',
        body: JSON.stringify(args),
        headers: { 'Content-Type': 'application/json', ...auth },
        credentials: 'omit',
      });
      if (res.status === 200) {
        const text = await res.text();
        return text === '' ? null : JSON.parse(text);
      }
      if (res.status === 400) {
        let message = '';
        try {
          const body = (await res.json()) as { error?: unknown };
          message = typeof body?.error === 'string' ? body.error : '';
        } catch {
          // fall through to the status text below
        }
        throw new Error(message || `${name} failed (status 400)`);
      }
      throw new Error(`${name} failed (status ${res.status})`);
    },
    async readLog(from) {
      const res = await fetchFn('/api/log' + (from >= 0 ? '?from=' + from : ''), {
        method: 'GET',
        headers: auth,
        credentials: 'omit',
      });
      const body = (await res.json().catch(() => null)) as (LogChunk & { error?: unknown }) | null;
      if (res.status !== 200 || !body) {
        throw new Error(typeof body?.error === 'string' ? body.error : `log not readable (status ${res.status})`);
      }
      return body;
    },
    on(name, h) {
      if (!names.has(name)) {
        names.add(name);
        source?.addEventListener(name, deliver(name));
      }
      void connect();
      return listeners.add(name, h);
    },
  };
}

/** Chooses the transport of the host the page runs in. */
export function createRuntime(win: HostWindow & typeof globalThis): Runtime {
  const handler = win.webkit?.messageHandlers?.quillstow;
  if (handler) return desktopRuntime(win, handler);
  return webRuntime(
    (input, init) => win.fetch(input, init),
    typeof win.EventSource === 'function' ? win.EventSource : undefined,
    takeToken(win),
  );
}

export function installRuntime(win: HostWindow & typeof globalThis): Runtime {
  if (!win.quillstow) win.quillstow = createRuntime(win);
  return win.quillstow;
}

export function runtime(): Runtime {
  const rt = (window as unknown as HostWindow).quillstow;
  if (!rt) throw new Error('the page runtime is not installed');
  return rt;
}

/** Calls a bound operation; the result type is the caller's promise. */
export function call<T = unknown>(name: string, ...args: unknown[]): Promise<T> {
  return runtime().call(name, ...args) as Promise<T>;
}
