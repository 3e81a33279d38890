// The page's one door to the back end. It picks the transport of the host it
// runs in: the desktop window's WebKit message handler, or the loopback web
// host's HTTP calls and server-sent events, authorised by the token the page
// was opened with. Screens only see call(), on() and, where the host can hand
// the browser a file, download().

export type Handler = (payload: unknown) => void;

export interface Runtime {
  call(name: string, ...args: unknown[]): Promise<unknown>;
  on(name: string, handler: Handler): () => void;
  /**
   * Only in a browser: fetches a file the host offers (a path under /api/)
   * and hands it to the browser's downloads; resolves to its file name.
   */
  download?(path: string): Promise<string>;
  /**
   * Only in a browser: an address an <img> can show for an image the host
   * offers under /api/ (fetched with the token; the browser's cache keeps
   * it). The window shows such a path as it is.
   */
  image?(path: string): Promise<string>;
  /**
   * The log's whole lines from an offset (its last lines for -1), where a
   * browser cannot reveal the file; absent in the window, which can.
   */
  readLog?(from: number): Promise<LogChunk>;
  /**
   * Only in a browser: why the host stopped answering (its reason), or null
   * while it answers. The window's host lives and dies with the page.
   */
  hostDown?(): string | null;
}

export interface LogChunk {
  size: number;
  from: number;
  next: number;
  text: string;
}

/**
 * Emitted by the web transport, once, when the host no longer accepts the
 * page's token: it was started again (with a new token) since the page opened.
 */
export const sessionLostEvent = 'session:lost';
export const sessionLostText = 'Quillstow was restarted: open the address it printed again';

/**
 * Emitted by the web transport when the host stops answering (its payload is
 * the reason, e.g. "Failed to fetch"), and hostBackEvent when it answers again
 * with the same token; the stream's reopening then raises 'data:changed'.
 */
export const hostLostEvent = 'host:lost';
export const hostBackEvent = 'host:back';
export const hostLostText = 'Quillstow is not running, or this page lost it: start Quillstow again';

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
/** Gives the browser bytes to save under a name. */
export type SaveBlob = (blob: Blob, name: string) => void;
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
  // The fragment may also hold the page's route (#/event/3&token=…): only the
  // token's part is taken out, the rest is left as it was.
  const parts = loc.hash.replace(/^#/, '').split('&').filter((p) => p !== '');
  const tokenPart = parts.find((p) => p.startsWith('token='));
  const query = new URLSearchParams(loc.search);
  let given = '';
  if (tokenPart !== undefined) {
    try {
      given = decodeURIComponent(tokenPart.slice('token='.length));
    } catch {
      given = '';
    }
  }
  given = given || query.get('token') || '';
  let stored = '';
  try {
    stored = win.sessionStorage.getItem(tokenKey) ?? '';
    if (given) win.sessionStorage.setItem(tokenKey, given);
  } catch {
    // Storage refused (private mode): the token lives in memory only.
  }
  if (tokenPart !== undefined || query.has('token')) {
    query.delete('token');
    const q = query.toString();
    const h = parts.filter((p) => !p.startsWith('token=')).join('&');
    win.history.replaceState(win.history.state, '', loc.pathname + (q ? '?' + q : '') + (h ? '#' + h : ''));
  }
  return given || stored;
}

function hasTokenPart(hash: string): boolean {
  return hash.replace(/^#/, '').split('&').some((p) => p.startsWith('token='));
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
}

const firstRetry = 1000;
const lastRetry = 10000;
// While the host is away it is asked this often at most, so the page is
// live again within a few seconds of its return.
const lastProbe = 2000;
// A stream that is not open again this long after it broke means the host is
// gone, even where the browser's requests hang rather than fail.
const streamGrace = 2500;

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
  saveBlob?: SaveBlob,
): Runtime {
  const listeners = new Listeners();
  const names = new Set<string>();
  const auth: Record<string, string> = token ? { Authorization: 'Bearer ' + token } : {};
  let source: EventSource | null = null;
  let connecting = false;
  let everOpen = false;
  let retry = firstRetry;
  let scheduled = false;
  // The reason the host stopped answering, or null while it answers.
  let down: string | null = null;
  // Events were missed: the next open stream tells screens to reload.
  let missed = false;
  let streamOpen = false;
  let breaks = 0;
  let answers = 0;
  // Once the host refuses the token every later request would be refused
  // too: the page says so once, and nothing more is sent.
  let lost = false;
  const loseSession = () => {
    if (lost) return;
    lost = true;
    source?.close();
    source = null;
    if (down !== null) {
      down = null;
      listeners.emit(hostBackEvent, null);
    }
    listeners.emit(sessionLostEvent, null);
  };
  const lostError = () => new Error(sessionLostText);

  const hostGone = (reason: string) => {
    if (lost || down !== null) return;
    down = reason;
    missed = true;
    streamOpen = false;
    source?.close();
    source = null;
    listeners.emit(hostLostEvent, reason);
    later();
  };
  // The host answered with this page's token.
  const hostAnswered = () => {
    if (down === null) return;
    down = null;
    retry = firstRetry;
    listeners.emit(hostBackEvent, null);
    if (!EventSourceImpl) {
      missed = false;
      listeners.emit('data:changed', null);
    } else void connect();
  };
  const reasonOf = (e: unknown) => (e instanceof Error && e.message ? e.message : String(e));
  // A request the host never answered: fetch rejects only then, not on an HTTP error.
  const unreachable = (e: unknown): Error => {
    hostGone(reasonOf(e));
    return new Error(`${hostLostText} (${down ?? reasonOf(e)})`);
  };
  const send = async (input: string, init: RequestInit): Promise<Response> => {
    let res: Response;
    try {
      res = await fetchFn(input, init);
    } catch (e) {
      throw unreachable(e);
    }
    answers++;
    if (res.status !== 401) hostAnswered();
    return res;
  };

  const failure = async (res: Response, what: string): Promise<Error> => {
    if (res.status === 401) {
      loseSession();
      return lostError();
    }
    if (res.status === 400 || res.status === 404) {
      try {
        const body = (await res.json()) as { error?: unknown };
        if (typeof body?.error === 'string' && body.error !== '') return new Error(body.error);
      } catch {
        // fall through to the status text below
      }
    }
    return new Error(`${what} failed (status ${res.status})`);
  };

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
    if (lost || scheduled) return;
    scheduled = true;
    timers.setTimeout(() => {
      scheduled = false;
      void connect();
    }, down !== null ? Math.min(retry, lastProbe) : retry);
    retry = Math.min(retry * 2, lastRetry);
  };

  // Opens the stream; while the host is away, the ticket request is also
  // the probe that finds it back.
  const connect = async () => {
    if (source || connecting || lost) return;
    if (!EventSourceImpl && down === null) return;
    connecting = true;
    try {
      let res: Response;
      try {
        res = await fetchFn('/api/ticket', { method: 'POST', headers: auth, credentials: 'omit' });
      } catch (e) {
        hostGone(reasonOf(e));
        throw e;
      }
      answers++;
      if (res.status === 401) {
        loseSession();
        return;
      }
      if (res.status === 200) hostAnswered();
      if (!EventSourceImpl) return;
      const body = res.status === 200 ? ((await res.json()) as { ticket?: unknown }) : null;
      if (typeof body?.ticket !== 'string') throw new Error(`no event ticket (status ${res.status})`);
      const es = new EventSourceImpl('/api/events?ticket=' + encodeURIComponent(body.ticket));
      source = es;
      for (const name of names) es.addEventListener(name, deliver(name));
      es.addEventListener('open', () => {
        if (source !== es) return;
        retry = firstRetry;
        streamOpen = true;
        // Events sent while the page was away are lost: screens reload.
        if (everOpen || missed) listeners.emit('data:changed', null);
        everOpen = true;
        missed = false;
      });
      es.addEventListener('error', () => {
        es.close();
        if (source !== es) return;
        source = null;
        streamOpen = false;
        later();
        // Gone unless it has answered anything since.
        const at = ++breaks;
        const heard = answers;
        timers.setTimeout(() => {
          if (at === breaks && !streamOpen && answers === heard) hostGone('event stream closed');
        }, streamGrace);
      });
    } catch {
      later();
    } finally {
      connecting = false;
    }
  };

  return {
    async call(name, ...args) {
      if (lost) throw lostError();
      const res = await send('/api/call/' + encodeURIComponent(name), {
        method: 'POST',
        body: JSON.stringify(args),
        headers: { 'Content-Type': 'application/json', ...auth },
        credentials: 'omit',
      });
      if (res.status === 200) {
        const text = await res.text();
        return text === '' ? null : JSON.parse(text);
      }
      if (res.status === 404) throw new Error(`${name} failed (status 404)`);
      throw await failure(res, name);
    },
    // The token goes in a header, never into an address: the bytes are
    // fetched here and handed to the browser under the host's file name.
    async download(path) {
      if (lost) throw lostError();
      if (!saveBlob) throw new Error('this browser cannot save downloads');
      const res = await send(path, { method: 'GET', headers: auth, credentials: 'omit' });
      if (res.status !== 200) throw await failure(res, 'Download');
      const name = attachmentName(res.headers.get('Content-Disposition')) || 'download';
      saveBlob(await res.blob(), name);
      return name;
    },
    // An <img> cannot send the token: the bytes are fetched here and shown
    // from an object address, which the caller revokes when done with it.
    async image(path) {
      if (lost) throw lostError();
      const res = await send(path, { method: 'GET', headers: auth, credentials: 'omit' });
      if (res.status !== 200) throw await failure(res, 'Image');
      return URL.createObjectURL(await res.blob());
    },
    async readLog(from) {
      if (lost) throw lostError();
      const res = await send('/api/log' + (from >= 0 ? '?from=' + from : ''), {
        method: 'GET',
        headers: auth,
        credentials: 'omit',
      });
      if (res.status === 401) throw await failure(res, 'Log');
      const body = (await res.json().catch(() => null)) as (LogChunk & { error?: unknown }) | null;
      if (res.status !== 200 || !body) {
        throw new Error(typeof body?.error === 'string' ? body.error : `log not readable (status ${res.status})`);
      }
      return body;
    },
    hostDown: () => down,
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

/** The file name of a Content-Disposition header, or "". */
export function attachmentName(header: string | null): string {
  const m = /filename="([^"]*)"/i.exec(header ?? '') ?? /filename=([^;\s]+)/i.exec(header ?? '');
  // Only a base name: the host sends a safe one, and a browser would strip the rest anyway.
  return m ? m[1].replace(/^.*[\\/]/, '') : '';
}

/** Saves through a temporary link to the bytes, as a file the user downloads. */
export function saveWithLink(doc: Document): SaveBlob {
  return (blob, name) => {
    const url = URL.createObjectURL(blob);
    const a = doc.createElement('a');
    a.href = url;
    a.download = name;
    a.style.display = 'none';
    doc.body.appendChild(a);
    a.click();
    a.remove();
    // Revoked later: the browser reads the bytes after the click returns.
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  };
}

/** Chooses the transport of the host the page runs in. */
export function createRuntime(win: HostWindow & typeof globalThis): Runtime {
  const handler = win.webkit?.messageHandlers?.quillstow;
  if (handler) return desktopRuntime(win, handler);
  // The printed address pasted into an open tab changes only its fragment,
  // which loads nothing: the new token is kept and the page starts afresh.
  win.addEventListener?.('hashchange', () => {
    if (!hasTokenPart(win.location.hash)) return;
    takeToken(win);
    win.location.reload();
  });
  return webRuntime(
    (input, init) => win.fetch(input, init),
    typeof win.EventSource === 'function' ? win.EventSource : undefined,
    takeToken(win),
    globalThis,
    win.document ? saveWithLink(win.document) : undefined,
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
