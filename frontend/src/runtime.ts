// The page's one door to the back end. It picks the transport of the host it
// runs in: the desktop window's WebKit message handler, or the loopback web
// host's HTTP calls and server-sent events. Screens only see call() and on().

export type Handler = (payload: unknown) => void;

export interface Runtime {
  call(name: string, ...args: unknown[]): Promise<unknown>;
  on(name: string, handler: Handler): () => void;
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

/** Web host: POST /api/call/NAME and one EventSource on /api/events. */
export function webRuntime(fetchFn: FetchFn, EventSourceImpl: EventSourceCtor | undefined): Runtime {
  const listeners = new Listeners();
  let source: EventSource | null = null;
  const subscribed = new Set<string>();

  const ensureSource = (): EventSource | null => {
    if (!source && EventSourceImpl) source = new EventSourceImpl('/api/events');
    return source;
  };

  return {
    async call(name, ...args) {
      const res = await fetchFn('/api/call/' + encodeURIComponent(name), {
        method: 'POST',
        body: JSON.stringify(args),
        headers: { 'Content-Type': 'application/json' },
        credentials: 'same-origin',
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
    on(name, h) {
      const es = ensureSource();
      if (es && !subscribed.has(name)) {
        subscribed.add(name);
        es.addEventListener(name, (ev: Event) => {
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
        });
      }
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
