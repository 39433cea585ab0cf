// The help when nothing happens, when progress stops and when a person needs
// support: its rules, and the device page with a stand-in bridge and a
// stand-in clock.
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge, FakeBridge } from "./fakeBridge";
import { clear, draw } from "./render";

vi.mock("../src/bridge", () => import("./fakeBridge").then((m) => m.mockedBridgeModule()));

import { STOPPED_TEXT } from "../src/help/flashNote";
import { flashStop, secondsLeft, timeLeftText, type FlashClock } from "../src/help/flashWatch";
import { parseDrivesSeen } from "../src/help/notDetected";
import { DEVICE_PAGES, DevicePage } from "../src/pages/DevicePage";
import { Home } from "../src/pages/Home";
import { deviceStore, tabStore } from "../src/stores";
import { Tab } from "../src/tables";
import { DEFAULT_TIMING, timingFrom } from "../src/timing";

describe("timing settings", () => {
  it.each([
    ["nothing set", undefined, DEFAULT_TIMING],
    ["one figure", { stoppedMs: 500 }, { ...DEFAULT_TIMING, stoppedMs: 500 }],
    ["figures that are not positive numbers are ignored", { stoppedMs: 0, supportMs: -1, notDetectedMs: "5", estimateAfterMs: NaN }, DEFAULT_TIMING],
    ["unknown keys are ignored", { colour: 3 }, DEFAULT_TIMING],
  ])("%s", (_, overrides, expected) => {
    expect(timingFrom(overrides as never)).toEqual(expected);
  });

  it("has the documented waits by default", () => {
    expect(DEFAULT_TIMING).toEqual({ notDetectedMs: 30_000, stoppedMs: 20_000, supportMs: 180_000, estimateAfterMs: 3_000, estimateEveryMs: 1_000 });
  });
});

describe("the flash's clock", () => {
  const clock = (progress: number, changedAt: number, startProgress = 0): FlashClock => ({ startedAt: 0, startProgress, changedAt, progress });

  it.each([
    ["moving", clock(40, 10_000), 29_999, "running"],
    ["still for 20 s", clock(40, 10_000), 30_000, "stopped"],
    ["still for 3 min", clock(40, 10_000), 190_000, "support"],
  ])("%s: %s", (_, c, now, expected) => {
    expect(flashStop(c, now)).toBe(expected);
  });

  it.each([
    ["at 5 % there is no rate yet", clock(5, 4_000), 4_000, null],
    ["before 3 s there is no estimate", clock(20, 2_000), 2_999, null],
    ["20 % in 4 s: 80 % in 16 s", clock(20, 4_000), 4_000, 16],
    ["the time since the last change counts", clock(20, 4_000), 8_000, 32],
    ["the percentage the flash began at is not counted", clock(30, 4_000, 10), 4_000, 14],
    ["hidden while progress has stopped", clock(20, 4_000), 24_000, null],
    ["none at 100 %", clock(100, 4_000), 4_000, null],
    ["none when it went backwards", clock(8, 4_000, 10), 4_000, null],
  ])("%s", (_, c, now, expected) => {
    expect(secondsLeft(c, now)).toBe(expected);
  });

  it.each([
    [0.2, "about 1 s left"],
    [40, "about 40 s left"],
    [40.1, "about 41 s left"],
    [59, "about 59 s left"],
    [59.5, "about 1 min left"],
    [150, "about 3 min left"],
    [600, "about 10 min left"],
  ])("%s s reads %j", (seconds, text) => {
    expect(timeLeftText(seconds)).toBe(text);
  });
});

describe("the monitor's drives-seen report", () => {
  it.each([
    [{ new_drives: [], other_device: false }, { newDrives: [], otherDevice: false }],
    [{ new_drives: ["G", "H"], other_device: true }, { newDrives: ["G", "H"], otherDevice: true }],
    [{ new_drives: ["G", "gh", 7, "/"], other_device: false }, { newDrives: ["G"], otherDevice: false }],
    [{ new_drives: "G", other_device: false }, null],
    [{ new_drives: [] }, null],
    ["NOT CONNECTED", null],
    [null, null],
  ])("%j is read as %j", (payload, expected) => {
    expect(parseDrivesSeen(payload)).toEqual(expected);
  });
});

describe("device page help", () => {
  let fake: FakeBridge;
  let root: HTMLElement;
  const clipboard = { writeText: vi.fn<(text: string) => Promise<void>>() };

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "performance"] });
    fake = bridge.current = new FakeBridge();
    deviceStore.reset();
    tabStore.setTab(Tab.guitar_body);
    clipboard.writeText.mockReset();
    Object.defineProperty(navigator, "clipboard", { value: clipboard, configurable: true });
  });
  afterEach(() => {
    clear();
    vi.useRealTimers();
  });

  const open = async (tab: keyof typeof DEVICE_PAGES) => {
    root = draw(<DevicePage config={DEVICE_PAGES[tab]} />);
    await flush();
  };
  const flush = async () => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
  };
  const wait = async (ms: number) => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
  };
  /** A backend event, its log call answered. */
  const backend = async (event: string, payload: unknown) => {
    fake.emit(event, payload);
    for (const log of fake.rslogCalls()) log.answer.resolve(null);
    await flush();
  };
  const help = () => root.querySelector(".not-detected-help")!;
  const note = () => root.querySelector(".flash-note-text")!;
  const timeLeft = () => root.querySelector(".time-left")?.textContent ?? null;
  const buttonNamed = (name: string) => [...root.querySelectorAll("button")].find((button) => button.textContent === name);

  it("listens to the monitor's report beside status and progress", async () => {
    await open(Tab.guitar_body);
    expect([...fake.listeners.keys()].sort()).toEqual([
      "guitar_korvel:drives_seen",
      "guitar_korvel:flash_notice",
      "guitar_korvel:flash_retry",
      "guitar_korvel:status",
      "guitar_korvel:update_progress",
    ]);
  });

  it("helps after 30 s of NOT CONNECTED, in a polite region, and goes when the device connects", async () => {
    await open(Tab.guitar_body);
    expect(help().getAttribute("aria-live")).toBe("polite");
    await wait(29_900);
    expect(help().textContent).toBe("");
    await wait(100);
    expect(help().textContent).toContain("Use a data cable: some cables only charge.");
    expect(help().textContent).toContain("Plug straight into the PC, not into a hub or a front port.");
    expect(help().textContent).toContain("Put the guitar controller into update mode again, as the instructions show.");
    expect(help().querySelector("img")).toBeNull();
    // No report yet: no line of the backend's.
    expect(help().querySelector(".help-seen")).toBeNull();
    // ...until the monitor, asked now, reports.
    expect(fake.names().filter((name) => name.endsWith("_monitor_report"))).toEqual(["guitar_korvel_monitor_report"]);
    await backend("guitar_korvel:drives_seen", { new_drives: [], other_device: false });
    expect(help().querySelector(".help-seen")!.textContent).toBe("No new drive has appeared.");
    await backend("guitar_korvel:status", "CONNECTED");
    expect(help().textContent).toBe("");
    // Gone again, the 30 s start afresh.
    await backend("guitar_korvel:status", "NOT CONNECTED");
    await wait(29_000);
    expect(help().textContent).toBe("");
    await wait(1_000);
    expect(help().textContent).toContain("Still not detected?");
  });

  it.each([
    [{ new_drives: [], other_device: false }, "No new drive has appeared."],
    [{ new_drives: ["G"], other_device: false }, "A new drive (G:) appeared, but it is not a device in update mode."],
    [{ new_drives: ["G", "K"], other_device: false }, "A new drive (G:, K:) appeared, but they are not devices in update mode."],
    [{ new_drives: ["G"], other_device: true }, "A wireless receiver is plugged in, in update mode. Update the wireless receiver"],
  ])("says what the monitor saw: %j", async (report, line) => {
    await open(Tab.guitar_body);
    await backend("guitar_korvel:drives_seen", report);
    await wait(30_000);
    expect(help().querySelector(".help-seen")!.textContent).toBe(line);
  });

  it("asks a family without a backend too, and shows no line of the backend's when it is refused", async () => {
    await open(Tab.guitar_body_xb);
    await wait(30_000);
    const request = fake.calls.find((call) => call.name === "guitar_xbox_monitor_report")!;
    request.answer.reject("command guitar_xbox_monitor_report not found");
    await flush();
    expect(help().textContent).toContain("Still not detected?");
    expect(help().querySelector(".help-seen")).toBeNull();
  });

  it("leads from the receiver's page to the guitar controller's when that is what the monitor saw", async () => {
    tabStore.setTab(Tab.guitar_dongle);
    await open(Tab.guitar_dongle);
    await backend("guitar_korvel_dongle:drives_seen", { new_drives: [], other_device: true });
    await wait(30_000);
    expect(help().textContent).toContain("Put the wireless receiver into update mode again");
    act(() => buttonNamed("Update the guitar controller")!.click());
    expect(tabStore.tab.value).toBe(Tab.guitar_body);
  });

  it("says once that a stopped update still runs, adds the way to support after 3 min, and never asks to unplug", async () => {
    await open(Tab.guitar_body);
    await backend("guitar_korvel:status", "UPDATING");
    await backend("guitar_korvel:update_progress", 40);
    expect(note().getAttribute("aria-live")).toBe("polite");
    await wait(19_750);
    expect(note().textContent).toBe("");
    await wait(500);
    expect(note().textContent).toBe(STOPPED_TEXT);
    expect(buttonNamed("Copy details for support")).toBeUndefined();
    const region = note().firstChild;
    await wait(160_000);
    expect(buttonNamed("Copy details for support")).toBeDefined();
    // The region's text stayed the same node: nothing is said again.
    expect(note().firstChild).toBe(region);
    expect(root.textContent!.toLowerCase()).not.toMatch(/unplug|disconnect it/);
    // Progress moves again: the note goes.
    await backend("guitar_korvel:update_progress", 42);
    await wait(250);
    expect(note().textContent).toBe("");
    expect(buttonNamed("Copy details for support")).toBeUndefined();
  });

  it("shows the time left from the rate so far, at most one change a second, and hides it when progress stops", async () => {
    await open(Tab.guitar_body);
    await backend("guitar_korvel:status", "UPDATING");
    await backend("guitar_korvel:update_progress", 0);
    await wait(2_000);
    await backend("guitar_korvel:update_progress", 4);
    await wait(1_500);
    expect(timeLeft()).toBeNull(); // 3.5 s in, but no rate below 5 %
    await wait(500);
    await backend("guitar_korvel:update_progress", 20); // after the look at 4 s
    await wait(250);
    expect(timeLeft()).toBe("about 17 s left"); // 80 % at 20 % in 4.25 s
    expect(root.querySelector(".time-left")!.closest("[aria-live],[role=status]")).toBeNull();
    await backend("guitar_korvel:update_progress", 40);
    await wait(250);
    expect(timeLeft()).toBe("about 17 s left"); // held: it changed less than a second ago
    await wait(750);
    expect(timeLeft()).toBe("about 8 s left"); // 60 % at 40 % in 5.25 s
    await wait(20_000);
    expect(timeLeft()).toBeNull();
    await backend("guitar_korvel:status", "UPDATED");
    expect(timeLeft()).toBeNull();
  });

  it.each([
    ["FAILED_DEVICE_CONNECTED"],
    ["FAILED_DEVICE_DISCONNECTED"],
  ])("copies the backend's details for support on a failure page (%s)", async (state) => {
    await open(Tab.guitar_body);
    expect(buttonNamed("Copy details for support")).toBeUndefined();
    await backend("guitar_korvel:status", state);
    act(() => buttonNamed("Copy details for support")!.click());
    await flush();
    const call = fake.calls.find((candidate) => candidate.name === "support_details")!;
    expect(call.args).toEqual({ platform: "guitar_korvel", status: state, failure: "UPDATE FAILED - PLEASE RECONNECT AND TRY AGAIN", firmware: "v3.3.0" });
    clipboard.writeText.mockResolvedValue(undefined);
    call.answer.resolve("TOLK Updater 2.0.0\nthe details");
    await flush();
    expect(clipboard.writeText).toHaveBeenCalledWith("TOLK Updater 2.0.0\nthe details");
    const result = root.querySelector(".support-result")!;
    expect(result.getAttribute("role")).toBe("status");
    expect(result.textContent).toBe("Copied");
  });

  it.each([
    ["the backend refuses", (call: { answer: { reject: (v: unknown) => void } }) => call.answer.reject("command support_details not found"), "Not copied: command support_details not found"],
    ["the clipboard refuses", (call: { answer: { resolve: (v: unknown) => void } }) => {
      clipboard.writeText.mockRejectedValue(new Error("Write permission denied."));
      call.answer.resolve("details");
    }, "Not copied: Write permission denied."],
    ["no text comes back", (call: { answer: { resolve: (v: unknown) => void } }) => call.answer.resolve(null), "Not copied: no details came back"],
  ])("says what went wrong when %s", async (_, answer, said) => {
    await open(Tab.guitar_body);
    await backend("guitar_korvel:status", "FAILED_DEVICE_CONNECTED");
    act(() => buttonNamed("Copy details for support")!.click());
    await flush();
    answer(fake.calls.find((candidate) => candidate.name === "support_details")! as never);
    await flush();
    expect(root.querySelector(".support-result")!.textContent).toBe(said);
  });

  it("sends the stopped percentage with the details while progress stands still", async () => {
    await open(Tab.guitar_body);
    await backend("guitar_korvel:status", "UPDATING");
    await backend("guitar_korvel:update_progress", 40);
    await wait(180_000);
    act(() => buttonNamed("Copy details for support")!.click());
    await flush();
    expect(fake.calls.find((candidate) => candidate.name === "support_details")!.args).toEqual({
      platform: "guitar_korvel",
      status: "UPDATING",
      failure: "Progress has not moved from 40% for a long time.",
      firmware: "v3.3.0",
    });
  });
});

describe("words of the pictures of words, for forced colours", () => {
  beforeEach(() => {
    bridge.current = new FakeBridge();
    deviceStore.reset();
  });
  afterEach(clear);

  /** Each picture of words with the words drawn in its place in forced colours. */
  const pairs = (root: HTMLElement) =>
    [...root.querySelectorAll<HTMLImageElement>("img.text-picture")].map((img) => [
      img.getAttribute("src"),
      img.nextElementSibling?.classList.contains("forced-words") ? img.nextElementSibling.textContent : null,
    ]);

  it("home page: the close button's words and the word mark", () => {
    expect(pairs(draw(<Home />))).toEqual([
      ["/imgs/icon_close.png", "×"],
      ["/imgs/logo_tolk.svg", "TOLK"],
      ["/imgs/text/text_btn_close.svg", "Close"],
    ]);
  });

  it.each([
    ["CONNECTED", "/imgs/btn/btn_update.svg", "Update"],
    ["UPDATING", "/imgs/text/text_do_not_disconnecet.svg", "DO NOT DISCONNECT"],
    ["FAILED_DEVICE_CONNECTED", "/imgs/text/text_update_failed.svg", "UPDATE FAILED - PLEASE RECONNECT AND TRY AGAIN"],
    ["UPDATED", "/imgs/btn/btn_fret_neck_update.svg", "Continue to Fret Neck update"],
  ])("body page, %s: %s reads %j", (state, src, words) => {
    deviceStore.setDeviceState(state);
    const found = pairs(draw(<DevicePage config={DEVICE_PAGES[Tab.guitar_body]} />));
    expect(found).toContainEqual([src, words]);
    expect(found.every(([, text]) => text !== null && text !== "")).toBe(true);
  });
});
