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

function httpTransport(): Transport {
  const paths = { invoke: "/ipc/", window: "/window/", emit: "/event/" } as const;
  let stream: EventSource | undefined;
  let opened: Promise<void> | undefined;
  return {
    async request(kind, name, args) {
      const response = await fetch(paths[kind] + encodeURIComponent(name), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(args ?? {}),
      });
      const text = await response.text();
      const value = text === "" ? null : JSON.parse(text);
      if (!response.ok) throw value;
      return value;
    },
    async subscribe(name, handler) {
      if (!stream) {
        stream = new EventSource("/ipc/events");
        opened = new Promise((resolve) => stream!.addEventListener("open", () => resolve(), { once: true }));
      }
      const listener = (event: MessageEvent) => handler(JSON.parse(event.data));
      stream.addEventListener(name, listener as EventListener);
      await opened;
      return () => stream!.removeEventListener(name, listener as EventListener);
    },
  };
}

let transport: Transport | undefined;
function current(): Transport {
  transport ??= window.__TOLK_NATIVE__ ? nativeTransport(window.__TOLK_NATIVE__) : httpTransport();
  return transport;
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
