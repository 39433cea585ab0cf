// The router and the pages' opening steps, with the real stores.
import { computeAccessibleName } from "dom-accessibility-api";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge, FakeBridge, settle } from "./fakeBridge";
import { clear, draw } from "./render";

vi.mock("../src/bridge", () => import("./fakeBridge").then((m) => m.mockedBridgeModule()));

import { DEVICE_PAGES } from "../src/pages/DevicePage";
import { AppRouter } from "../src/router";
import { deviceStore, tabStore } from "../src/stores";
import { LINKS, Tab } from "../src/tables";

let fake: FakeBridge;
let root: HTMLElement;
beforeEach(() => {
  fake = bridge.current = new FakeBridge();
  deviceStore.reset();
  tabStore.setTab(Tab.home);
  root = draw(<AppRouter />);
});
afterEach(clear);

const goTo = async (tab: number) => {
  act(() => tabStore.setTab(tab));
  await settle();
};
const click = async (selector: string) => {
  act(() => root.querySelector<HTMLElement>(selector)!.click());
  await settle();
};
const clickText = async (text: string) => {
  const button = [...root.querySelectorAll("button")].find((candidate) => candidate.textContent === text);
  if (!button) throw new Error(`no button "${text}"`);
  act(() => button.click());
  await settle();
};
/** Delivers a backend event and lets its log call succeed. */
const backend = async (event: string, payload: unknown) => {
  fake.emit(event, payload);
  for (const log of fake.rslogCalls()) log.answer.resolve(null);
  act(() => {});
  await settle();
};
const title = () => root.querySelector(".title-text")!.textContent;

describe("home page", () => {
  it("sends the preparation command on every opening, starts no monitor and listens to nothing", async () => {
    await settle();
    expect(fake.names()).toEqual(["guitar_korvel_prepare_update"]);
    expect(title()).toBe("TOLK Guitar Controller Multi-platform Firmware Updater");
    expect(root.querySelector(".version")!.textContent).toBe("Firmware Version: v3.3.0");
    expect(root.textContent).toContain("Select what you would like to update:");
    expect(fake.listeners.size).toBe(0);
    await goTo(Tab.guitar_dongle);
    await goTo(Tab.home);
    expect(fake.names().filter((name) => name.endsWith("_prepare_update"))).toHaveLength(2);
  });

  it("leads to the body and receiver pages without touching the store", async () => {
    deviceStore.setDeviceState("UPDATED");
    await click('[data-device="body"]');
    expect(tabStore.tab.value).toBe(Tab.guitar_body);
    expect(deviceStore.deviceState.value).toBe("UPDATED");
    await goTo(Tab.home);
    await click('[data-device="dongle"]');
    expect(tabStore.tab.value).toBe(Tab.guitar_dongle);
  });

  it.each([99, -1, 8, 0.5])("shows the home page for the unknown tab %j", async (tab) => {
    await goTo(Tab.guitar_body);
    await goTo(tab);
    expect(root.querySelector(".home")).not.toBeNull();
  });

  it("closes the window from its close button and the title bar", async () => {
    await click(".home-close");
    await click(".title-close");
    expect(fake.names("window")).toEqual(["window.close", "window.close"]);
    const bar = root.querySelector(".title-bar")!;
    expect(bar.hasAttribute("data-tolk-drag-region")).toBe(true);
    expect(bar.querySelector("[data-tolk-drag-region]")).toBeNull();
  });
});

describe("device pages", () => {
  it.each([
    [Tab.guitar_body, "guitar_korvel", "TOLK Guitar Controller Multi-platform Firmware Updater", "v3.3.0", "/imgs/banner/guitar_body.png"],
    [Tab.guitar_body_xb, "guitar_xbox", "TOLK Guitar Controller Xbox Firmware Updater", "v3.2.0", "/imgs/banner/guitar_body_xb.png"],
    [Tab.guitar_body_ps, "guitar_ps", "TOLK Guitar Controller PlayStation Firmware Updater", "v2.3.0", "/imgs/banner/guitar_body_ps.png"],
    [Tab.guitar_dongle, "guitar_korvel_dongle", "TOLK Guitar Controller Wireless Receiver Multi-platform Firmware Updater", "v3.3.0", "/imgs/banner/guitar_dongle.png"],
    [Tab.guitar_dongle_xb, "guitar_xbox_dongle", "TOLK Guitar Controller Wireless Receiver Xbox Firmware Updater", "v3.2.0", "/imgs/banner/guitar_dongle.png"],
    [Tab.guitar_dongle_ps, "guitar_ps_dongle", "TOLK Guitar Controller PlayStation Firmware Updater", "v2.3.0", "/imgs/banner/guitar_dongle.png"],
  ])("tab %i binds %s, titled %j, version %s, banner %s", async (tab, platform, text, version, banner) => {
    expect(DEVICE_PAGES[tab as keyof typeof DEVICE_PAGES].platform).toBe(platform);
    fake.reset();
    await goTo(tab);
    expect(title()).toBe(text);
    expect(root.querySelector(".version")!.textContent).toBe(`Firmware Version: ${version}`);
    expect(root.querySelector(`img[src="${banner}"]`)).not.toBeNull();
    expect(root.querySelector(".logo")).not.toBeNull();
    expect(root.querySelector(".page")!.classList.contains("no-select")).toBe(true);
    expect(fake.names()).toEqual([`${platform}_monitor_start`]);
    expect([...fake.listeners.keys()].sort()).toEqual([
      `${platform}:drives_seen`,
      `${platform}:flash_notice`,
      `${platform}:flash_retry`,
      `${platform}:status`,
      `${platform}:update_progress`,
    ]);
  });

  it("opening the body page twice sends two monitor starts, never a stop, with one pair of listeners", async () => {
    await goTo(Tab.guitar_body);
    await goTo(Tab.home);
    expect(fake.listenerCount("guitar_korvel:status")).toBe(0);
    await goTo(Tab.guitar_body);
    expect(fake.names().filter((name) => name.startsWith("guitar_korvel_monitor"))).toEqual([
      "guitar_korvel_monitor_start",
      "guitar_korvel_monitor_start",
    ]);
    expect(fake.listenerCount("guitar_korvel:status")).toBe(1);
    expect(fake.listenerCount("guitar_korvel:update_progress")).toBe(1);
  });

  it("mirrors the backend through a whole body update and on to the fret-neck page", async () => {
    await goTo(Tab.guitar_body);
    const status = () => root.querySelector(".status-label")!.textContent;
    expect([status(), root.querySelector(".progress-label")!.textContent]).toEqual(["NOT CONNECTED", "0%"]);
    await backend("guitar_korvel:status", "CONNECTED");
    expect(status()).toBe("CONNECTED");
    await click(".update-button");
    expect(fake.names()).toContain("guitar_korvel_firmware_upgrade");
    await backend("guitar_korvel:status", "UPDATING");
    await backend("guitar_korvel:update_progress", 42);
    expect(root.querySelector(".progress-label")!.textContent).toBe("42%");
    expect(root.querySelector('[data-mid="do_not_disconnect"]')).not.toBeNull();
    await backend("guitar_korvel:update_progress", 100);
    await backend("guitar_korvel:status", "UPDATED");
    await backend("guitar_korvel:status", "NOT CONNECTED");
    expect(status()).toBe("COMPLETE");
    fake.reset();
    await click(".fret-neck-button");
    expect(tabStore.tab.value).toBe(Tab.guitar_neck_update_tip);
    expect(deviceStore.deviceState.value).toBe("UPDATED");
    // The fret-neck page listens to the body and starts its monitor again.
    expect(fake.names()).toEqual(["guitar_korvel_monitor_start"]);
    expect([...fake.listeners.keys()].sort()).toEqual([
      "guitar_korvel:drives_seen",
      "guitar_korvel:flash_notice",
      "guitar_korvel:flash_retry",
      "guitar_korvel:status",
      "guitar_korvel:update_progress",
    ]);
  });
});

describe("fret-neck page", () => {
  beforeEach(async () => {
    deviceStore.setDeviceState("UPDATED");
    deviceStore.setProgressState(100);
    await goTo(Tab.guitar_neck_update_tip);
  });

  it("shows its title, guide and description, and opens the tutorial in the browser", async () => {
    expect(title()).toBe("TOLK Guitar Controller Multi-platform Firmware Updater");
    expect(root.querySelector(".fret-title")!.textContent).toBe("HOW TO UPDATE YOUR FRET NECK");
    expect(root.querySelector(".fret-description")!.textContent).toBe(
      "Your guitar body can now update the fret neck firmware. Follow the steps below." +
        "A) Power off the guitar controller, unplug the USB-C cable, and unplug your dongle." +
        "B) While the controller is off, hold Green, Yellow, and Orange, then power it on using the TOLK Home button." +
        "C) The LEDs will flash blue, then green to confirm the update is complete.",
    );
    expect(root.querySelector(".page")!.classList.contains("no-select")).toBe(true);
    await click(".tutorial");
    expect(fake.calls.filter((call) => call.kind === "window").map((call) => [call.name, call.args])).toEqual([
      ["shell.open", { url: LINKS.GUITAR_NECK_FW_UPDATE_VIDEO }],
    ]);
    expect(tabStore.tab.value).toBe(Tab.guitar_neck_update_tip);
  });

  it("shows the tutorial's address when the link could not be opened, and only then", async () => {
    const answerTutorial = async (open: boolean) => {
      await click(".tutorial");
      const call = fake.calls.filter((made) => made.name === "shell.open").at(-1)!;
      if (open) call.answer.resolve(null);
      else call.answer.reject("the link could not be handed to the desktop's shell");
      await new Promise((settled) => setTimeout(settled, 0));
    };
    await answerTutorial(false);
    const fallback = root.querySelector(".link-fallback");
    expect(fallback?.getAttribute("role")).toBe("status");
    expect(fallback?.querySelector(".link-address")?.textContent).toBe(LINKS.GUITAR_NECK_FW_UPDATE_VIDEO);
    await answerTutorial(true);
    expect(root.querySelector(".link-fallback")).toBeNull();
  });

  it.each([
    ["Continue to Dongle update", Tab.guitar_dongle],
    ["Return to Homepage", Tab.home],
  ])("%j resets the store and opens tab %i", async (text, tab) => {
    expect([...root.querySelectorAll(".fret-buttons button")].map((button) => button.textContent)).toEqual([
      "Continue to Dongle update",
      "Return to Homepage",
      "Close",
    ]);
    await clickText(text);
    expect(tabStore.tab.value).toBe(tab);
    expect([deviceStore.deviceState.value, deviceStore.progressState.value]).toEqual(["NOT CONNECTED", 0]);
  });
});

describe("headings, names and focus", () => {
  it.each([
    [Tab.home, "Select what you would like to update:"],
    [Tab.guitar_body, "Guitar controller update"],
    [Tab.guitar_body_ps, "Guitar controller update"],
    [Tab.guitar_dongle, "Wireless receiver update"],
    [Tab.guitar_neck_update_tip, "HOW TO UPDATE YOUR FRET NECK"],
  ])("tab %i has one main landmark and one heading, %j, which takes focus on opening", async (tab, heading) => {
    await goTo(Tab.guitar_body_xb);
    (root.querySelector(".title-close") as HTMLElement).focus();
    await goTo(tab);
    expect(root.querySelectorAll("main")).toHaveLength(1);
    const headings = root.querySelectorAll("h1");
    expect([...headings].map((h) => h.textContent)).toEqual([heading]);
    expect(document.activeElement).toBe(headings[0]);
  });

  it("names every control on the home page by the words it shows, and gives every image its text", () => {
    const names = [...root.querySelectorAll("button")].map((button) => computeAccessibleName(button));
    expect(names).toEqual(["Close", "Guitar Controller, Multi-Platform", "Wireless Receiver, Multi-Platform", "Close"]);
    const images = [...root.querySelectorAll("img")].map((image) => [image.getAttribute("src"), image.getAttribute("alt")]);
    expect(images).toEqual([
      ["/imgs/icon_close.png", ""],
      ["/imgs/logo_tolk.svg", "TOLK"],
      ["/imgs/btn/btn_platform_guitar_body.png", "Guitar Controller, Multi-Platform"],
      ["/imgs/btn/btn_platform_guitar_dongle.png", "Wireless Receiver, Multi-Platform"],
      ["/imgs/text/text_btn_close.svg", "Close"],
    ]);
  });

  it("names the fret-neck page's controls by the words they show", async () => {
    await goTo(Tab.guitar_neck_update_tip);
    const names = [...root.querySelectorAll("button")].map((button) => computeAccessibleName(button));
    expect(names).toEqual(["Close", "Watch guide", "Continue to Dongle update", "Return to Homepage", "Close"]);
  });

  it("brings focus back to the heading when the focused control goes, and leaves it alone otherwise", async () => {
    await goTo(Tab.guitar_body);
    const heading = root.querySelector("h1")!;
    await backend("guitar_korvel:status", "CONNECTED");
    root.querySelector<HTMLElement>(".update-button")!.focus();
    // Inside act, so that the page's effects have run when it ends.
    await act(() => backend("guitar_korvel:status", "UPDATING"));
    expect(root.querySelector(".update-button")).toBeNull();
    expect(document.activeElement).toBe(heading);
    const close = root.querySelector<HTMLElement>(".title-close")!;
    close.focus();
    await act(() => backend("guitar_korvel:status", "UPDATED"));
    expect(root.querySelector(".fret-neck-button")).not.toBeNull();
    expect(document.activeElement).toBe(close);
  });
});

describe("receiver page after its update", () => {
  it("Return to Homepage resets the store and the home page prepares again", async () => {
    await goTo(Tab.guitar_dongle);
    await backend("guitar_korvel_dongle:status", "UPDATED");
    await backend("guitar_korvel_dongle:update_progress", 100);
    fake.calls = [];
    await clickText("Return to Homepage");
    expect(tabStore.tab.value).toBe(Tab.home);
    expect([deviceStore.deviceState.value, deviceStore.progressState.value]).toEqual(["NOT CONNECTED", 0]);
    expect(fake.names()).toEqual(["guitar_korvel_prepare_update"]);
    await click('[data-device="body"]');
    expect(root.querySelector(".status-label")!.textContent).toBe("NOT CONNECTED");
    expect(root.querySelector(".progress-label")!.textContent).toBe("0%");
  });
});
