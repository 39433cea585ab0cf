// A stand-in for the bridge module: records every call, lets a test raise
// backend events and decide when (and whether) each answer arrives.
import type { EventHandler, Payload, Unlisten } from "../src/bridge";

interface Deferred {
  resolve: (value?: Payload) => void;
  reject: (reason?: Payload) => void;
}

export interface Call {
  kind: "invoke" | "window";
  name: string;
  args: Record<string, Payload>;
  answer: Deferred;
}

export class FakeBridge {
  calls: Call[] = [];
  listeners = new Map<string, Set<EventHandler>>();
  /** Registrations wait for this gate when set; a test opens it to let them finish. */
  registrationGate: Promise<void> | undefined;
  /** Gates of single events' registrations (see holdRegistration). */
  eventGates = new Map<string, Promise<void>>();
  /** Whether the page runs in the browser host (false: in the window). */
  browserHost = true;
  hostWatchers = new Set<(lost: boolean) => void>();

  /** Holds back the registration of listeners to `event` until the returned function is called. */
  holdRegistration(event: string): () => void {
    let release!: () => void;
    this.eventGates.set(event, new Promise((resolve) => (release = resolve)));
    return release;
  }

  invoke = (name: string, args: Record<string, Payload> = {}) => this.#call("invoke", name, args);
  windowOperation = (name: string, args: Record<string, Payload> = {}) => this.#call("window", name, args);

  listen = async (event: string, handler: EventHandler): Promise<Unlisten> => {
    if (this.registrationGate) await this.registrationGate;
    const gate = this.eventGates.get(event);
    if (gate) await gate;
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set!.delete(handler);
  };

  #call(kind: Call["kind"], name: string, args: Record<string, Payload>): Promise<Payload> {
    return new Promise((resolve, reject) => this.calls.push({ kind, name, args, answer: { resolve, reject } }));
  }

  watchHost = (listener: (lost: boolean) => void) => {
    this.hostWatchers.add(listener);
    return () => this.hostWatchers.delete(listener);
  };

  /** Tells the page that the browser host is gone (or back). */
  setHostLost(lost: boolean): void {
    for (const listener of [...this.hostWatchers]) listener(lost);
  }

  /** Delivers a backend event to every listener registered under its name. */
  emit(event: string, payload: Payload): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  names(kind: Call["kind"] = "invoke"): string[] {
    return this.calls.filter((call) => call.kind === kind).map((call) => call.name);
  }

  rslogCalls(): Call[] {
    return this.calls.filter((call) => call.name === "rslog");
  }

  reset(): void {
    this.calls = [];
    this.listeners.clear();
    this.registrationGate = undefined;
    this.eventGates.clear();
    this.hostWatchers.clear();
  }
}

/** Lets every pending promise callback run. */
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** The fake that the mocked bridge module answers with: a test sets `current` before it renders. */
export const bridge = { current: undefined as unknown as FakeBridge };

/**
 * The bridge module over `bridge.current`, for a test file's
 * `vi.mock("../src/bridge", () => import("./fakeBridge").then((m) => m.mockedBridgeModule()))`.
 */
export function mockedBridgeModule() {
  return {
    invoke: (...args: Parameters<FakeBridge["invoke"]>) => bridge.current.invoke(...args),
    windowOperation: (...args: Parameters<FakeBridge["windowOperation"]>) => bridge.current.windowOperation(...args),
    listen: (...args: Parameters<FakeBridge["listen"]>) => bridge.current.listen(...args),
    watchHost: (listener: (lost: boolean) => void) => bridge.current.watchHost(listener),
    isBrowserHost: () => bridge.current.browserHost,
    DRAG_REGION_ATTRIBUTE: "data-tolk-drag-region",
  };
}
