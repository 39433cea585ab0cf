// The flash's guard on the page: the close question, the note that the
// program ends with the flash, the backend's notices about a flash, the
// retry, and a browser host that has gone, with a stand-in bridge.
import { computeAccessibleDescription, computeAccessibleName } from "dom-accessibility-api";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge, FakeBridge, settle } from "./fakeBridge";
import { clear, draw } from "./render";

vi.mock("../src/bridge", () => import("./fakeBridge").then((m) => m.mockedBridgeModule()));

import { closeRequested, hostLost } from "../src/help/closeGuard";
import { STOPPED_TEXT } from "../src/help/flashNote";
import {
  CLOSE_TEXT,
  CLOSE_TEXT_NOT_RESPONDING,
  ENDING_TEXT,
  HOST_LOST_TEXT,
  durationText,
  endingAfterFlash,
  flashNotices,
  noticeText,
  parseFlashNotice,
  parseFlashRetry,
  retryText,
} from "../src/help/flashNotices";
import { DEVICE_PAGES, DevicePage } from "../src/pages/DevicePage";
import { App } from "../src/router";
import { deviceStore, tabStore } from "../src/stores";
import { Tab } from "../src/tables";

let fake: FakeBridge;
let root: HTMLElement;

const resetAll = () => {
  fake = bridge.current = new FakeBridge();
  deviceStore.reset();
  flashNotices.reset();
  closeRequested.value = false;
  hostLost.value = false;
  endingAfterFlash.value = false;
};

/** A backend event, its log call answered. */
const backend = async (event: string, payload: unknown) => {
  fake.emit(event, payload);
  for (const log of fake.rslogCalls()) log.answer.resolve(null);
  await act(async () => {
    await settle();
  });
};
/** An event of the window's (not logged). */
const fromWindow = async (event: string) => {
  act(() => fake.emit(event, null));
  await act(async () => {
    await settle();
  });
};
const key = (target: Element, name: string, shiftKey = false) =>
  act(() => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key: name, shiftKey, bubbles: true, cancelable: true }));
  });
const dialog = () => document.querySelector<HTMLElement>("[role=alertdialog]");
const buttonNamed = (name: string, within: ParentNode = document) =>
  [...within.querySelectorAll<HTMLButtonElement>("button")].find((button) => computeAccessibleName(button) === name);
const windowCalls = () => fake.calls.filter((call) => call.kind === "window").map((call) => [call.name, call.args]);

describe("the close question", () => {
  beforeEach(async () => {
    resetAll();
    tabStore.setTab(Tab.guitar_body);
    root = draw(<App />);
    await settle();
  });
  afterEach(clear);

  const open = async () => {
    root.querySelector<HTMLElement>(".title-close")!.focus();
    await fromWindow("window:close_requested");
    return dialog()!;
  };

  it("listens from the start and opens a modal alert dialog with Wait focused and the page behind inert", async () => {
    expect(fake.listenerCount("window:close_requested")).toBe(1);
    expect(dialog()).toBeNull();
    const shown = await open();
    expect(shown.getAttribute("aria-modal")).toBe("true");
    expect(computeAccessibleName(shown)).toBe("Close the updater?");
    expect(computeAccessibleDescription(shown)).toBe(CLOSE_TEXT);
    expect(document.activeElement).toBe(buttonNamed("Wait", shown));
    expect(root.querySelector(".app")!.hasAttribute("inert")).toBe(true);
    expect(shown.closest(".app")).toBeNull();
    expect(windowCalls()).toEqual([]);
  });

  it.each([
    ["Escape", (shown: HTMLElement) => key(document.activeElement!, "Escape")],
    ["Escape with focus gone to the page's body", (shown: HTMLElement) => {
      act(() => (document.activeElement as HTMLElement).blur());
      key(document.body, "Escape");
    }],
    ["Enter on the dialog", (shown: HTMLElement) => key(shown, "Enter")],
    ["a click on Wait", (shown: HTMLElement) => act(() => buttonNamed("Wait", shown)!.click())],
  ])("%s waits: nothing is sent, the page stays, focus goes back where it was", async (_, choose) => {
    const shown = await open();
    await choose(shown);
    await act(async () => {
      await settle();
    });
    expect(dialog()).toBeNull();
    expect(windowCalls()).toEqual([]);
    expect(root.querySelector(".app")!.hasAttribute("inert")).toBe(false);
    expect(document.activeElement).toBe(root.querySelector(".title-close"));
    expect(tabStore.tab.value).toBe(Tab.guitar_body);
  });

  it("Close anyway closes the window with the flash running: window.close with confirmed true", async () => {
    const shown = await open();
    act(() => buttonNamed("Close anyway", shown)!.click());
    expect(windowCalls()).toEqual([["window.close", { confirmed: true }]]);
    expect(dialog()).toBeNull();
  });

  it("keeps Tab and Shift+Tab within the dialog", async () => {
    const shown = await open();
    const wait = buttonNamed("Wait", shown)!;
    const closeAnyway = buttonNamed("Close anyway", shown)!;
    key(wait, "Tab");
    expect(document.activeElement).toBe(closeAnyway);
    key(closeAnyway, "Tab");
    expect(document.activeElement).toBe(wait);
    key(wait, "Tab", true);
    expect(document.activeElement).toBe(closeAnyway);
    // Enter on Close anyway is the button's own click, not Wait.
    key(closeAnyway, "Enter");
    expect(dialog()).not.toBeNull();
  });

  it("a second request while the question is open changes nothing", async () => {
    const shown = await open();
    const wait = buttonNamed("Wait", shown)!;
    key(wait, "Tab");
    await fromWindow("window:close_requested");
    expect(dialog()).toBe(shown);
    expect(document.activeElement).toBe(buttonNamed("Close anyway", shown));
    key(document.activeElement!, "Escape");
    await act(async () => {
      await settle();
    });
    expect(document.activeElement).toBe(root.querySelector(".title-close"));
  });

  it("the title bar's cross asks the window, which answers with the question during a flash", async () => {
    act(() => root.querySelector<HTMLElement>(".title-close")!.click());
    expect(windowCalls()).toEqual([["window.close", {}]]);
    expect(dialog()).toBeNull();
    await fromWindow("window:close_requested");
    expect(dialog()).not.toBeNull();
  });

  it("says that the device stopped answering when the running flash was reported so", async () => {
    await backend("guitar_korvel:status", "UPDATING");
    await backend("guitar_korvel:flash_notice", { kind: "not_responding", drive: "E", percent: 40, seconds: 300 });
    expect(computeAccessibleDescription((await open())!)).toBe(CLOSE_TEXT_NOT_RESPONDING);
  });

  it("is there on the home page too", async () => {
    act(() => tabStore.setTab(Tab.home));
    await settle();
    await fromWindow("window:close_requested");
    expect(computeAccessibleDescription(dialog()!)).toBe(CLOSE_TEXT);
  });

  it("says politely that the updater closes when the update ends", async () => {
    const note = root.querySelector(".ending-note")!;
    expect(note.getAttribute("aria-live")).toBe("polite");
    expect(note.textContent).toBe("");
    await fromWindow("window:ending_after_flash");
    expect(note.textContent).toBe(ENDING_TEXT);
  });
});

describe("the backend's notices about a flash", () => {
  it.each([
    [{ kind: "interrupted", drive: "E", percent: 30, cause: "closed" }, "The last update stopped at 30 % when the updater closed. Press Update to flash it again."],
    [{ kind: "interrupted", drive: "E", percent: 30, cause: "session ended" }, "The last update stopped at 30 % when the updater closed. Press Update to flash it again."],
    [{ kind: "interrupted", drive: "F", percent: 62, cause: "not responding" }, "The last update stopped at 62 % when the device stopped answering. Press Update to flash it again."],
    [{ kind: "busy", drive: "E", pid: 4242 }, "Drive E is being updated by another TOLK Updater (process 4242)."],
    [{ kind: "not_responding", drive: "E", percent: 40, seconds: 300 }, "The device has not answered for 5 minutes. Unplug it, put it into update mode again and press Update."],
    [{ kind: "not_responding", drive: "E", percent: 40, seconds: 60 }, "The device has not answered for 1 minute. Unplug it, put it into update mode again and press Update."],
    [{ kind: "not_responding", drive: "E", percent: 40, seconds: 45 }, "The device has not answered for 45 seconds. Unplug it, put it into update mode again and press Update."],
  ])("%j reads %j", (payload, text) => {
    expect(noticeText(parseFlashNotice(payload)!)).toBe(text);
  });

  it.each([
    ["no kind", { drive: "E", percent: 30, cause: "closed" }],
    ["an unknown kind", { kind: "finished", drive: "E" }],
    ["a drive that is not a letter", { kind: "busy", drive: "E:", pid: 4242 }],
    ["a percentage beyond 100", { kind: "interrupted", drive: "E", percent: 130, cause: "closed" }],
    ["a cause that is not text", { kind: "interrupted", drive: "E", percent: 30, cause: 7 }],
    ["an overlong cause", { kind: "interrupted", drive: "E", percent: 30, cause: "x".repeat(65) }],
    ["a process that is no number", { kind: "busy", drive: "E", pid: "4242" }],
    ["no time", { kind: "not_responding", drive: "E", percent: 40 }],
    ["not an object", "busy"],
    ["null", null],
  ])("%s is no notice", (_, payload) => {
    expect(parseFlashNotice(payload)).toBeNull();
  });

  it.each([
    [{ attempt: 2, percent: 99 }, "Stopped at 99 %; trying once more."],
    [{ attempt: 2, percent: 0 }, "Stopped at 0 %; trying once more."],
  ])("the retry %j reads %j", (payload, text) => {
    expect(retryText(parseFlashRetry(payload)!)).toBe(text);
  });

  it.each([[{ attempt: 0, percent: 99 }], [{ attempt: 2 }], [{ attempt: 2, percent: -1 }], [[2, 99]]])("%j is no retry", (payload) => {
    expect(parseFlashRetry(payload)).toBeNull();
  });

  it.each([
    [1, "1 second"],
    [59, "59 seconds"],
    [60, "1 minute"],
    [89, "1 minute"],
    [90, "2 minutes"],
    [300, "5 minutes"],
  ])("%i s is %j", (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });
});

describe("device page: notices, retry, a host that has gone", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "performance"] });
    resetAll();
    tabStore.setTab(Tab.guitar_body);
  });
  afterEach(() => {
    clear();
    vi.useRealTimers();
  });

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
  const heard = async (event: string, payload: unknown) => {
    fake.emit(event, payload);
    for (const log of fake.rslogCalls()) log.answer.resolve(null);
    await flush();
  };
  const open = async (tab: keyof typeof DEVICE_PAGES = Tab.guitar_body) => {
    root = draw(<DevicePage config={DEVICE_PAGES[tab]} />);
    await flush();
  };
  const failureRegion = () => root.querySelector("[role=alert].mid-failed-text")!;
  const alert = () => root.querySelector(".flash-alert")!;
  const politeNote = () => root.querySelector(".flash-note-text")!;
  const retryNote = () => root.querySelector(".flash-retry")!;
  const timeLeft = () => root.querySelector(".time-left")?.textContent ?? null;
  const update = () => root.querySelector<HTMLButtonElement>(".update-button");

  it("shows an interrupted last flash as the failure text, with Update described by it, and logs the notice", async () => {
    await open();
    const notice = { kind: "interrupted", drive: "E", percent: 30, cause: "closed" };
    await heard("guitar_korvel:flash_notice", notice);
    expect(fake.rslogCalls().map((call) => call.args.content)).toEqual([`got guitar_korvel:flash_notice ${JSON.stringify(notice)}`]);
    expect(failureRegion().textContent).toBe(""); // not yet: the status follows
    await heard("guitar_korvel:status", "FAILED_DEVICE_CONNECTED");
    const text = "The last update stopped at 30 % when the updater closed. Press Update to flash it again.";
    expect(failureRegion().textContent).toBe(text);
    expect(failureRegion().querySelector("img")).toBeNull();
    expect(computeAccessibleDescription(update()!)).toBe(text);
    // Unplugged and plugged again: the same words, the same element.
    const shown = failureRegion().firstElementChild;
    await heard("guitar_korvel:status", "FAILED_DEVICE_DISCONNECTED");
    await heard("guitar_korvel:status", "FAILED_DEVICE_CONNECTED");
    expect(failureRegion().firstElementChild).toBe(shown);
    // Update pressed: the flash runs again and the notice is done with.
    await heard("guitar_korvel:status", "UPDATING");
    await heard("guitar_korvel:status", "FAILED_DEVICE_CONNECTED");
    expect(failureRegion().textContent).toBe("UPDATE FAILED - PLEASE RECONNECT AND TRY AGAIN");
  });

  it("drops a notice whose log call fails, and one that is not a notice", async () => {
    await open();
    fake.emit("guitar_korvel:flash_notice", { kind: "busy", drive: "E", pid: 7 });
    fake.rslogCalls()[0].answer.reject("refused");
    await heard("guitar_korvel:flash_notice", { kind: "busy", drive: "nowhere", pid: 7 });
    await heard("guitar_korvel:status", "CONNECTED");
    expect(failureRegion().textContent).toBe("");
  });

  it("shows a busy device's failure text with the Update button still there, until the state moves on", async () => {
    await open();
    await heard("guitar_korvel:status", "CONNECTED");
    await heard("guitar_korvel:flash_notice", { kind: "busy", drive: "E", pid: 4242 });
    const text = "Drive E is being updated by another TOLK Updater (process 4242).";
    expect(failureRegion().textContent).toBe(text);
    expect(update()).not.toBeNull();
    expect(computeAccessibleDescription(update()!)).toBe(text);
    await heard("guitar_korvel:status", "CONNECTED"); // the same state again: kept
    expect(failureRegion().textContent).toBe(text);
    await heard("guitar_korvel:status", "UPDATING");
    await heard("guitar_korvel:status", "CONNECTED");
    expect(failureRegion().textContent).toBe("");
  });

  it("says assertively what to do when the device stopped answering, in place of the still-running note, until progress moves", async () => {
    await open();
    await heard("guitar_korvel:status", "UPDATING");
    await heard("guitar_korvel:update_progress", 40);
    await wait(300_000);
    expect(politeNote().textContent).toBe(STOPPED_TEXT);
    await heard("guitar_korvel:flash_notice", { kind: "not_responding", drive: "E", percent: 40, seconds: 300 });
    expect(alert().getAttribute("role")).toBe("alert");
    expect(alert().textContent).toBe("The device has not answered for 5 minutes. Unplug it, put it into update mode again and press Update.");
    expect(politeNote().textContent).toBe("");
    // Asked to unplug it: no DO NOT DISCONNECT beside it.
    expect(root.querySelector('[data-mid="do_not_disconnect"]')).toBeNull();
    await heard("guitar_korvel:update_progress", 42);
    expect(alert().textContent).toBe("");
    expect(root.querySelector('[data-mid="do_not_disconnect"]')).not.toBeNull();
  });

  it("notes a retry and starts the time left again from the second attempt's own rate", async () => {
    await open();
    await heard("guitar_korvel:status", "UPDATING");
    await heard("guitar_korvel:update_progress", 0);
    await wait(4_000);
    await heard("guitar_korvel:update_progress", 40);
    await wait(250);
    expect(timeLeft()).toBe("about 7 s left"); // 40 % in 4.25 s
    await wait(2_000);
    await heard("guitar_korvel:update_progress", 99);
    await heard("guitar_korvel:flash_retry", { attempt: 2, percent: 99 });
    expect(retryNote().getAttribute("aria-live")).toBe("polite");
    expect(retryNote().textContent).toBe("Stopped at 99 %; trying once more.");
    await wait(250);
    expect(timeLeft()).toBeNull();
    // The second attempt from 0: 20 % in 4 s, 80 % to go.
    await heard("guitar_korvel:update_progress", 0);
    await wait(4_000);
    await heard("guitar_korvel:update_progress", 20);
    await wait(250);
    expect(timeLeft()).toBe("about 17 s left");
    // No "still running" note for the time before the retry.
    expect(politeNote().textContent).toBe("");
    await heard("guitar_korvel:status", "UPDATED");
    expect(retryNote().textContent).toBe("");
  });

  it("says that the updater stopped during the update once the browser host has gone, and nothing of a running flash", async () => {
    root = draw(<App />);
    await flush();
    await heard("guitar_korvel:status", "UPDATING");
    await heard("guitar_korvel:update_progress", 10);
    await wait(4_000);
    await heard("guitar_korvel:update_progress", 40);
    await wait(20_000);
    expect(politeNote().textContent).toBe(STOPPED_TEXT);
    act(() => fake.setHostLost(true));
    await flush();
    expect(alert().textContent).toBe(HOST_LOST_TEXT);
    expect(politeNote().textContent).toBe("");
    expect(timeLeft()).toBeNull();
    await wait(200_000);
    expect(buttonNamed("Copy details for support", root)).toBeUndefined();
    // The host answers again (its stream reopened): back to the flash.
    act(() => fake.setHostLost(false));
    await flush();
    expect(alert().textContent).toBe("");
  });

  it("says nothing of a gone host while no flash runs", async () => {
    root = draw(<App />);
    await flush();
    await heard("guitar_korvel:status", "CONNECTED");
    act(() => fake.setHostLost(true));
    await flush();
    expect(root.textContent).not.toContain(HOST_LOST_TEXT);
  });
});

describe("the browser's own question before leaving during a flash", () => {
  beforeEach(async () => {
    resetAll();
    tabStore.setTab(Tab.guitar_body);
  });
  afterEach(clear);

  /** Whether leaving the page now would make the browser ask. */
  const asks = () => {
    const event = new Event("beforeunload", { cancelable: true });
    window.dispatchEvent(event);
    return event.defaultPrevented;
  };

  it("asks only while a device shows UPDATING and the host is there", async () => {
    root = draw(<App />);
    await settle();
    expect(asks()).toBe(false);
    await backend("guitar_korvel:status", "UPDATING");
    expect(asks()).toBe(true);
    act(() => fake.setHostLost(true));
    expect(asks()).toBe(false);
    act(() => fake.setHostLost(false));
    expect(asks()).toBe(true);
    await backend("guitar_korvel:status", "UPDATED");
    expect(asks()).toBe(false);
  });

  it("never in the window, which asks with the page's own question", async () => {
    fake.browserHost = false;
    root = draw(<App />);
    await settle();
    await backend("guitar_korvel:status", "UPDATING");
    expect(asks()).toBe(false);
  });
});
