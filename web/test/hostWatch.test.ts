// When the page counts the browser host as gone: the rule (HostWatch) with a
// stand-in probe, and the bridge's HTTP transport with a stand-in
// EventSource and fetch.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke, listen, resetBridgeForTests, watchHost } from "../src/bridge";
import { HOST_WATCH_DEFAULTS, HostWatch } from "../src/hostWatch";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  resetBridgeForTests();
});

/** A probe whose answers the test gives, one per probe, in order. */
function scriptedProbe(answers: boolean[]) {
  const asked: number[] = [];
  const probe = async () => {
    asked.push(Date.now());
    return answers.shift() ?? true;
  };
  return { probe, asked };
}

const watchOf = (answers: boolean[]) => {
  const { probe, asked } = scriptedProbe(answers);
  const watch = new HostWatch({ probe, everyMs: 1_000, failuresForLost: 2 });
  const told: boolean[] = [];
  watch.watch((lost) => told.push(lost));
  return { watch, asked, told };
};

describe("the rule", () => {
  it("has its figures: a probe a second, gone after two without an answer", () => {
    expect(HOST_WATCH_DEFAULTS).toEqual({ everyMs: 1_000, failuresForLost: 2, probeTimeoutMs: 5_000 });
  });

  it("a stream that breaks and opens again while the host answers: never gone", async () => {
    const { watch, asked, told } = watchOf([true, true, true]);
    watch.streamOpened();
    watch.streamBroke();
    await vi.advanceTimersByTimeAsync(2_500); // the browser reconnects after a few seconds
    watch.streamBroke(); // its reconnect failed once more: still answered
    await vi.advanceTimersByTimeAsync(500);
    watch.streamOpened();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(told).toEqual([]);
    expect(asked).toHaveLength(4); // at the break, then each second until the stream was back
  });

  it("gone after two probes in a row without an answer, and back when the stream opens again", async () => {
    const { watch, asked, told } = watchOf([false, false]);
    watch.streamOpened();
    watch.streamBroke();
    await vi.advanceTimersByTimeAsync(0);
    expect(told).toEqual([]); // one unanswered probe is not enough
    await vi.advanceTimersByTimeAsync(1_000);
    expect(told).toEqual([true]);
    expect(watch.lost).toBe(true);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(asked).toHaveLength(2); // no probes once gone: the stream's reopening tells
    watch.streamOpened();
    expect(told).toEqual([true, false]);
  });

  it("an answer between two unanswered probes starts the count again", async () => {
    const { watch, told } = watchOf([false, true, false, true, false, false]);
    watch.streamBroke();
    await vi.advanceTimersByTimeAsync(4_000);
    expect(told).toEqual([]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(told).toEqual([true]);
  });

  it("a failed call while the stream is open: one answered probe ends the checks", async () => {
    const { watch, asked, told } = watchOf([true]);
    watch.streamOpened();
    watch.requestFailed();
    watch.requestFailed(); // already checking: no second probe
    await vi.advanceTimersByTimeAsync(10_000);
    expect(asked).toHaveLength(1);
    expect(told).toEqual([]);
  });

  it("failed calls with the host gone: gone, even before the stream noticed", async () => {
    const { watch, told } = watchOf([false, false]);
    watch.streamOpened();
    watch.requestFailed();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(told).toEqual([true]);
  });

  it("a probe that throws counts as unanswered", async () => {
    const watch = new HostWatch({ probe: () => Promise.reject(new TypeError("Failed to fetch")), everyMs: 1_000, failuresForLost: 2 });
    watch.streamBroke();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(watch.lost).toBe(true);
  });
});

/** A stand-in EventSource: the test opens, breaks and closes it, and sends events. */
class FakeEventSource extends EventTarget {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSED = 2;
  static made: FakeEventSource[] = [];
  readyState = FakeEventSource.CONNECTING;
  constructor(readonly url: string) {
    super();
    FakeEventSource.made.push(this);
  }
  open() {
    this.readyState = FakeEventSource.OPEN;
    this.dispatchEvent(new Event("open"));
  }
  /** The connection broke; `closed`: the browser gave up on it (the host refused it). */
  fail(closed = false) {
    this.readyState = closed ? FakeEventSource.CLOSED : FakeEventSource.CONNECTING;
    this.dispatchEvent(new Event("error"));
  }
  send(name: string, payload: unknown) {
    this.dispatchEvent(new MessageEvent(name, { data: JSON.stringify(payload) }));
  }
}

describe("the browser host's transport", () => {
  let hostUp: boolean;
  let requests: string[];
  beforeEach(() => {
    FakeEventSource.made = [];
    hostUp = true;
    requests = [];
    vi.stubGlobal("EventSource", FakeEventSource);
    vi.stubGlobal("fetch", async (path: string) => {
      requests.push(path);
      if (!hostUp) throw new TypeError("Failed to fetch");
      return new Response("null", { status: 200 });
    });
  });

  const start = async () => {
    const told: boolean[] = [];
    watchHost((lost) => told.push(lost));
    const heard: unknown[] = [];
    const registered = listen("guitar_korvel:status", (payload) => heard.push(payload));
    const [stream] = FakeEventSource.made;
    stream.open();
    await registered;
    return { told, heard, stream };
  };

  it("tells the page the host is gone when its stream breaks and the host answers nothing", async () => {
    const { told, stream } = await start();
    hostUp = false;
    stream.fail();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(told).toEqual([true]);
    expect(requests).toEqual(["/window/app.version", "/window/app.version"]);
  });

  it("a transient break (the host answers, the stream comes back) tells nothing", async () => {
    const { told, stream, heard } = await start();
    stream.fail();
    await vi.advanceTimersByTimeAsync(3_000);
    stream.open();
    await vi.advanceTimersByTimeAsync(5_000);
    stream.send("guitar_korvel:status", "UPDATING");
    expect(told).toEqual([]);
    expect(heard).toEqual(["UPDATING"]);
  });

  it("a call that fails without an answer starts the checks", async () => {
    const { told } = await start();
    hostUp = false;
    await expect(invoke("rslog", { content: "got guitar_korvel:update_progress 40" })).rejects.toThrow("Failed to fetch");
    await vi.advanceTimersByTimeAsync(1_000);
    expect(told).toEqual([true]);
  });

  it("a call the host refuses is an answer: no checks", async () => {
    await start();
    vi.stubGlobal("fetch", async (path: string) => {
      requests.push(path);
      return new Response(JSON.stringify("invalid args"), { status: 400 });
    });
    await expect(invoke("rslog", {})).rejects.toBe("invalid args");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(requests).toEqual(["/ipc/rslog"]);
  });

  it("opens a new stream, with every listener, when the browser gave up on the last one but the host answers", async () => {
    const { told, heard, stream } = await start();
    stream.fail(true);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(FakeEventSource.made).toHaveLength(2);
    const again = FakeEventSource.made[1];
    again.open();
    again.send("guitar_korvel:status", "CONNECTED");
    expect(heard).toEqual(["CONNECTED"]);
    expect(told).toEqual([]);
  });
});
