// The page's bridge to the native side, the same API in both hosts:
//
// - In the window (WebKitGTK, later WebView2) the host injects
//   `window.__TOLK_NATIVE__` before any page script runs. The page sends
//   JSON strings through `send`, and the host calls `receive` with answers
//   ({kind:"answer", id, ok, value}) and events ({kind:"event", name, payload}).
// - In the browser host there is no injection: commands go to
//   `POST /ipc/<command>`, window operations to `POST /window/<operation>`,
//   page-raised events to `POST /event/<name>`, and backend events arrive on
//   the Server-Sent Events stream `GET /ipc/events`.

import { HOST_WATCH_DEFAULTS, HostWatch } from "./hostWatch";

export type Payload = unknown;
export type EventHandler = (payload: Payload) => void;
export type Unlisten = () => void;

interface NativeChannel {
  send(message: string): void;
  receive?: (message: NativeMessage) => void;
}

type NativeMessage =
  | { kind: "answer"; id: number; ok: boolean; value: Payload }
  | { kind: "event"; name: string; payload: Payload };

declare global {
  interface Window {
    __TOLK_NATIVE__?: NativeChannel;
  }
}

interface Transport {
  request(kind: "invoke" | "window" | "emit", name: string, args: Payload): Promise<Payload>;
  subscribe(name: string, handler: EventHandler): Promise<Unlisten>;
}

function nativeTransport(channel: NativeChannel): Transport {
  let nextId = 1;
  const pending = new Map<number, { resolve: (v: Payload) => void; reject: (e: Payload) => void }>();
  const handlers = new Map<string, Set<EventHandler>>();
  channel.receive = (message) => {
    if (message.kind === "answer") {
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      (message.ok ? call.resolve : call.reject)(message.value);
    } else if (message.kind === "event") {
      for (const handler of [...(handlers.get(message.name) ?? [])]) handler(message.payload);
    }
  };
  return {
    request(kind, name, args) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        channel.send(JSON.stringify({ id, kind, name, args }));
      });
    },
    async subscribe(name, handler) {
      let set = handlers.get(name);
      if (!set) handlers.set(name, (set = new Set()));
      set.add(handler);
      return () => set!.delete(handler);
    },
  };
}

/** Reopens the event stream this long after the browser gave up on it (the host refused it). */
const REOPEN_STREAM_MS = 3_000;

function httpTransport(watch: HostWatch): Transport {
  const paths = { invoke: "/ipc/", window: "/window/", emit: "/event/" } as const;
  const handlers = new Map<string, Set<EventHandler>>();
  let stream: EventSource | undefined;
  let opened: Promise<void> | undefined;
  const dispatch = (name: string) => (event: MessageEvent) => {
    const payload = JSON.parse(event.data);
    for (const handler of [...(handlers.get(name) ?? [])]) handler(payload);
  };
  // One EventSource at a time, with one dispatcher per event name; a new one
  // takes every name over when the browser has given up on the last one.
  const connect = () => {
    const source = new EventSource("/ipc/events");
    stream = source;
    opened = new Promise((resolve) => source.addEventListener("open", () => resolve(), { once: true }));
    source.addEventListener("open", () => watch.streamOpened());
    source.addEventListener("error", () => {
      watch.streamBroke();
      if (source.readyState === EventSource.CLOSED && stream === source) {
        setTimeout(() => {
          if (stream === source) connect();
        }, REOPEN_STREAM_MS);
      }
    });
    for (const name of handlers.keys()) source.addEventListener(name, dispatch(name) as EventListener);
  };
  return {
    async request(kind, name, args) {
      let response: Response;
      try {
        response = await fetch(paths[kind] + encodeURIComponent(name), {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(args ?? {}),
        });
      } catch (failure) {
        // No answer at all: the host may be gone.
        watch.requestFailed();
        throw failure;
      }
      const text = await response.text();
      const value = text === "" ? null : JSON.parse(text);
      if (!response.ok) throw value;
      return value;
    },
    async subscribe(name, handler) {
      if (!stream) connect();
      let set = handlers.get(name);
      if (!set) {
        handlers.set(name, (set = new Set()));
        stream!.addEventListener(name, dispatch(name) as EventListener);
      }
      set.add(handler);
      await opened;
      return () => set!.delete(handler);
    },
  };
}

/** Asks the host a question it answers by itself: true when it answered as this page's host. */
async function probeHost(): Promise<boolean> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), HOST_WATCH_DEFAULTS.probeTimeoutMs);
  try {
    const response = await fetch("/window/app.version", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: "{}",
      signal: abort.signal,
    });
    // 401/403: a program on the port that does not know this page's secret.
    return response.status !== 401 && response.status !== 403;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

const hostWatch = () =>
  new HostWatch({ probe: probeHost, everyMs: HOST_WATCH_DEFAULTS.everyMs, failuresForLost: HOST_WATCH_DEFAULTS.failuresForLost });
const hostListeners = new Set<(lost: boolean) => void>();

let transport: Transport | undefined;
function current(): Transport {
  if (!transport) {
    if (window.__TOLK_NATIVE__) transport = nativeTransport(window.__TOLK_NATIVE__);
    else {
      const created = hostWatch();
      created.watch((lost) => {
        for (const listener of [...hostListeners]) listener(lost);
      });
      transport = httpTransport(created);
    }
  }
  return transport;
}

/** True in the browser host (no window of our own around the page). */
export function isBrowserHost(): boolean {
  return !window.__TOLK_NATIVE__;
}

/**
 * Tells `listener` each time the browser host is found gone, or back (see
 * hostWatch.ts for the rule). In the window the host never goes without its
 * page, and nothing is ever told.
 */
export function watchHost(listener: (lost: boolean) => void): Unlisten {
  hostListeners.add(listener);
  return () => hostListeners.delete(listener);
}

/** Calls a backend command; resolves with its answer, rejects with its failure value. */
export function invoke(command: string, args: Record<string, Payload> = {}): Promise<Payload> {
  return current().request("invoke", command, args);
}

/** Asks the window shell for a window operation (see the shell's permitted list). */
export function windowOperation(operation: string, args: Record<string, Payload> = {}): Promise<Payload> {
  return current().request("window", operation, args);
}

/** Listens to a backend event; resolves once the listener is registered. */
export function listen(event: string, handler: EventHandler): Promise<Unlisten> {
  return current().subscribe(event, handler);
}

/** Raises an event from the page to every window. */
export function emit(event: string, payload: Payload): Promise<Payload> {
  return current().request("emit", event, payload);
}

/** For tests: forget the chosen transport. */
export function resetBridgeForTests(): void {
  transport = undefined;
  hostListeners.clear();
}

/** The attribute that marks an element as the window's drag area. */
export const DRAG_REGION_ATTRIBUTE = "data-tolk-drag-region";

/**
 * Pressing the left button on an element marked as a drag area (the element
 * itself, not a child) starts moving the window; the second press of a double
 * click asks for maximize toggling instead, which the shell refuses.
 */
export function installDragRegions(target: Document = document): void {
  target.addEventListener("mousedown", (event) => {
    const element = event.target as Element | null;
    if (event.button !== 0 || !element?.hasAttribute?.(DRAG_REGION_ATTRIBUTE)) return;
    const operation = event.detail === 2 ? "window.toggle_maximize" : "window.start_dragging";
    windowOperation(operation).catch(() => {});
  });
}
