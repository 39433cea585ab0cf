import { beforeEach, describe, expect, it, vi } from "vitest";
import { bridge, FakeBridge, settle } from "./fakeBridge";

vi.mock("../src/bridge", () => import("./fakeBridge").then((m) => m.mockedBridgeModule()));

import { closeWindow, openDeviceBinding, openLink, startFirmwareUpgrade } from "../src/binding";
import { DeviceStore } from "../src/stores";

const rightClick = () => {
  const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
  document.body.dispatchEvent(event);
  return event.defaultPrevented;
};

let fake: FakeBridge;
let store: DeviceStore;
beforeEach(() => {
  fake = bridge.current = new FakeBridge();
  store = new DeviceStore();
});

describe("DeviceBinding", () => {
  // Runs first in this file: the handler stays installed for the rest of the run.
  it("leaves right-clicks alone until the first device page, then cancels them for good", async () => {
    expect(rightClick()).toBe(false);
    const close = openDeviceBinding("guitar_korvel", store);
    expect(rightClick()).toBe(true);
    close();
    await settle();
    expect(rightClick()).toBe(true);
  });

  it("logs each status event through rslog and applies it only once the log call succeeded", async () => {
    openDeviceBinding("guitar_korvel", store);
    await settle();
    fake.emit("guitar_korvel:status", "CONNECTED");
    const [log] = fake.rslogCalls();
    expect(log.args).toEqual({ content: "got guitar_korvel:status CONNECTED" });
    await settle();
    expect(store.deviceState.value).toBe("NOT CONNECTED");
    log.answer.resolve(null);
    await settle();
    expect(store.deviceState.value).toBe("CONNECTED");
  });

  it.each([
    ["guitar_korvel", 42, "got guitar_korvel:update_progress 42"],
    ["guitar_korvel_dongle", 0.5, "got guitar_korvel_dongle:update_progress 0.5"],
    ["guitar_korvel", 150, "got guitar_korvel:update_progress 150"],
  ])("logs %s progress %j as %j and stores it unchanged", async (platform, value, line) => {
    openDeviceBinding(platform, store);
    await settle();
    fake.emit(`${platform}:update_progress`, value);
    const [log] = fake.rslogCalls();
    expect(log.args).toEqual({ content: line });
    expect(store.progressState.value).toBe(0);
    log.answer.resolve(null);
    await settle();
    expect(store.progressState.value).toBe(value);
  });

  it("drops an event whose rslog call fails", async () => {
    openDeviceBinding("guitar_korvel", store);
    await settle();
    fake.emit("guitar_korvel:status", "CONNECTED");
    fake.emit("guitar_korvel:update_progress", 30);
    for (const log of fake.rslogCalls()) log.answer.reject("invalid args `content` for command `rslog`");
    await settle();
    expect(store.deviceState.value).toBe("NOT CONNECTED");
    expect(store.progressState.value).toBe(0);
  });

  it("applies events in their arrival order, also when their log calls complete out of order", async () => {
    openDeviceBinding("guitar_korvel", store);
    await settle();
    fake.emit("guitar_korvel:update_progress", 98);
    fake.emit("guitar_korvel:update_progress", 100);
    fake.emit("guitar_korvel:status", "BROKEN"); // its log call fails: dropped, later events still apply
    fake.emit("guitar_korvel:status", "UPDATED");
    const [p98, p100, broken, updated] = fake.rslogCalls();
    expect(fake.rslogCalls()).toHaveLength(4); // every log call goes out at once
    updated.answer.resolve(null);
    p100.answer.resolve(null);
    broken.answer.reject("refused");
    await settle();
    expect([store.deviceState.value, store.progressState.value]).toEqual(["NOT CONNECTED", 0]);
    p98.answer.resolve(null);
    await settle();
    expect([store.deviceState.value, store.progressState.value]).toEqual(["UPDATED", 100]);
  });

  it("starts the monitor once the listeners are registered, without waiting for its answer", async () => {
    openDeviceBinding("guitar_korvel_dongle", store);
    await settle();
    expect(fake.names()).toEqual(["guitar_korvel_dongle_monitor_start"]);
    expect(fake.calls[0].args).toEqual({});
    expect(fake.listenerCount("guitar_korvel_dongle:status")).toBe(1);
    expect(fake.listenerCount("guitar_korvel_dongle:update_progress")).toBe(1);
    // The monitor start is never answered; events still reach the store.
    fake.emit("guitar_korvel_dongle:status", "CONNECTED");
    fake.rslogCalls()[0].answer.resolve(null);
    await settle();
    expect(store.deviceState.value).toBe("CONNECTED");
  });

  it.each(["guitar_korvel:status", "guitar_korvel:update_progress", "guitar_korvel:drives_seen"])(
    "holds the monitor start back until the %s listener is registered",
    async (held) => {
      const release = fake.holdRegistration(held);
      openDeviceBinding("guitar_korvel", store);
      for (let turn = 0; turn < 5; turn++) await settle();
      expect(fake.names()).toEqual([]);
      expect(fake.listenerCount(held)).toBe(0);
      release();
      await settle();
      expect(fake.listenerCount(held)).toBe(1);
      expect(fake.names()).toEqual(["guitar_korvel_monitor_start"]);
    },
  );

  it("keeps one pair of listeners at a time, starts the monitor on every opening and never stops it", async () => {
    for (let opening = 0; opening < 3; opening++) {
      const close = openDeviceBinding("guitar_korvel", store);
      await settle();
      expect(fake.listenerCount("guitar_korvel:status")).toBe(1);
      expect(fake.listenerCount("guitar_korvel:update_progress")).toBe(1);
      close();
      expect(fake.listenerCount("guitar_korvel:status")).toBe(0);
      expect(fake.listenerCount("guitar_korvel:update_progress")).toBe(0);
    }
    expect(fake.names()).toEqual(Array(3).fill("guitar_korvel_monitor_start"));
    expect(fake.names().some((name) => name.includes("stop"))).toBe(false);
  });

  it("removes a listener as soon as its registration completes when the page closed first", async () => {
    let open!: () => void;
    fake.registrationGate = new Promise((resolve) => (open = resolve));
    const close = openDeviceBinding("guitar_korvel", store);
    close();
    open();
    await settle();
    expect(fake.listenerCount("guitar_korvel:status")).toBe(0);
    expect(fake.listenerCount("guitar_korvel:update_progress")).toBe(0);
    fake.emit("guitar_korvel:status", "CONNECTED");
    expect(fake.rslogCalls()).toHaveLength(0);
  });

  it("leaves the store alone when it opens and closes", async () => {
    store.setDeviceState("UPDATED");
    store.setProgressState(100);
    const close = openDeviceBinding("guitar_korvel", store);
    await settle();
    close();
    expect(store.deviceState.value).toBe("UPDATED");
    expect(store.progressState.value).toBe(100);
  });
});

describe("page actions", () => {
  it("Update sends the platform's firmware upgrade with no arguments; a failed answer is not shown", async () => {
    const unhandled: unknown[] = [];
    const onUnhandled = (reason: unknown) => unhandled.push(reason);
    process.on("unhandledRejection", onUnhandled);
    openDeviceBinding("guitar_korvel", store);
    await settle();
    store.setDeviceState("CONNECTED");
    startFirmwareUpgrade("guitar_korvel");
    startFirmwareUpgrade("guitar_korvel");
    expect(fake.calls.map((call) => [call.name, call.args])).toEqual([
      ["guitar_korvel_monitor_start", {}],
      ["guitar_korvel_firmware_upgrade", {}],
      ["guitar_korvel_firmware_upgrade", {}],
    ]);
    fake.calls[1].answer.reject("command not found");
    fake.calls[2].answer.resolve(null);
    for (let turn = 0; turn < 5; turn++) await settle();
    process.off("unhandledRejection", onUnhandled);
    expect(unhandled).toEqual([]);
    expect(fake.calls).toHaveLength(3); // nothing is sent in answer, no log line
    expect([store.deviceState.value, store.progressState.value]).toEqual(["CONNECTED", 0]);
  });

  it("Close and the tutorial link go to the window shell", () => {
    closeWindow();
    openLink("https://example.com/guide");
    expect(fake.calls.map((call) => [call.kind, call.name, call.args])).toEqual([
      ["window", "window.close", {}],
      ["window", "shell.open", { url: "https://example.com/guide" }],
    ]);
  });
});
