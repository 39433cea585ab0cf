// The device pages' parts, state by state.
import { computeAccessibleDescription, computeAccessibleName } from "dom-accessibility-api";
import { render } from "preact";
import { act } from "preact/test-utils";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import { bridge, FakeBridge } from "./fakeBridge";
import { clear, draw, runs, spokenText } from "./render";

vi.mock("../src/bridge", () => import("./fakeBridge").then((m) => m.mockedBridgeModule()));

import { BannerGuitarBody, BannerGuitarDongle } from "../src/pages/instructions";
import { ActionArea, ControlBar, ProgressBar, StatusLabel, announcedProgress } from "../src/pages/status";
import { IMAGES } from "../src/tables";

afterEach(clear);

const HOME = "</imgs/icon/icon_btn_tolk.png>";
const MENU = "</imgs/icon/icon_btn_menu.png>";
const NBSP = "\u00a0";
const b = (text: string): [string, boolean] => [text, true];
const t = (text: string): [string, boolean] => [text, false];

const ALL_STATES = [
  "NOT CONNECTED",
  "CONNECTED",
  "UPDATING",
  "UPDATED",
  "FAILED_DEVICE_CONNECTED",
  "FAILED_DEVICE_DISCONNECTED",
  "BOGUS",
];

const FAILED_BODY = [
  b("STEP 1"), t(":"), "|",
  t("A) "), b("Turn off"), t(" the guitar controller by holding the TOLK Home button "), HOME, t(" for 10 seconds."), "|",
  t("B) "), b("Unplug"), t(" cable from the guitar controller."), "|",
  t(NBSP), "|",
  b("STEP 2"), t(": Press Try Again and follow the instructions to restart the update."),
];

describe("body instruction block", () => {
  const bodyRuns: Record<string, unknown[]> = {
    "NOT CONNECTED": [
      b("STEP 1"), t(":"), "|",
      t("(Skip to 1B if the guitar controller is already powered off)"), "|",
      t("A) Hold TOLK Home button "), HOME, t(" for "), b("10s"), t(" to "), b("power off."), "|",
      t("B) Plug the USB-A end of the charging cable into your PC."), "|",
      b("STEP 2"), t(": "), b("Hold"), t(" the "), b("Menu"), t(" "), MENU,
      t(" , then plug USB-C end of the cable into the guitar controller."),
    ],
    CONNECTED: [
      t("Your guitar controller is connected. Release the Menu button and "), b("press Update"),
      t(" to start updating your firmware."),
    ],
    UPDATING: [t(NBSP)],
    UPDATED: [t("Your guitar controller has finished updating and now has the ability to update your Fret Neck firmware.")],
    FAILED_DEVICE_CONNECTED: FAILED_BODY,
    FAILED_DEVICE_DISCONNECTED: FAILED_BODY,
    BOGUS: [t(NBSP)],
  };

  it.each(ALL_STATES)("%s: shows every text run as written", (state) => {
    const view = draw(
      <BannerGuitarBody state={state} banner={IMAGES.banner.guitar_body} placement="standard" ending="fret_neck" />,
    );
    expect(runs(view.querySelector(".message")!)).toEqual(bodyRuns[state]);
    expect(view.querySelector<HTMLImageElement>(".banner")!.getAttribute("src")).toBe("/imgs/banner/guitar_body.png");
  });

  it("the PlayStation page ends with the plain text", () => {
    const view = draw(
      <BannerGuitarBody state="UPDATED" banner={IMAGES.banner.guitar_body_ps} placement="playstation" ending="plain" />,
    );
    expect(runs(view.querySelector(".message")!)).toEqual([
      t("Your guitar controller has finished updating. You can now safely disconnect it or close the launcher."),
    ]);
    expect(view.querySelector(".playstation")).not.toBeNull();
  });

  it("draws the note in its gradient style, the second step spaced, and the icons at their sizes", () => {
    // jsdom computes no styles from a sheet: the declarations of the page's
    // own style sheet that match each element stand in for them.
    const sheet = document.createElement("style");
    sheet.textContent = readFileSync(resolve(__dirname, "../src/styles.css"), "utf8");
    document.head.appendChild(sheet);
    const declared = (element: Element, property: string) =>
      [...sheet.sheet!.cssRules]
        .filter((rule): rule is CSSStyleRule => rule instanceof CSSStyleRule && element.matches(rule.selectorText))
        .map((rule) => rule.style.getPropertyValue(property))
        .filter((value) => value !== "")
        .at(-1);
    const view = draw(
      <BannerGuitarBody state="NOT CONNECTED" banner={IMAGES.banner.guitar_body} placement="standard" ending="fret_neck" />,
    );
    const note = view.querySelector(".note")!;
    expect(note.textContent).toBe("(Skip to 1B if the guitar controller is already powered off)");
    expect(declared(note, "background")).toMatch(
      /^linear-gradient\(to right, rgb\(188, 32, 174\) 10%, rgb\(233, 51, 94\) 50%, rgb\(254, 80, 48\) 90%\)/,
    ); // #bc20ae, #e9335e, #fe5030
    expect(declared(note, "background-clip")).toBe("text");
    expect(declared(note, "color")).toBe("transparent");
    const step = view.querySelector(".line.step")!;
    expect(step.textContent).toMatch(/^STEP 2: Hold the Menu/);
    expect(declared(step, "margin-top")).toBe("8.4px");
    sheet.remove();
    const home = view.querySelector<HTMLImageElement>(".home-icon")!;
    const menu = view.querySelector<HTMLImageElement>(".menu-icon")!;
    expect([home.width, home.height, menu.width, menu.height]).toEqual([18, 18, 14, 14]);
  });
});

describe("receiver instruction block", () => {
  const FAILED = [b("Unplug your wireless receiver"), t(" from your PC, then press Try Again and follow the instructions.")];
  const dongleRuns: Record<string, unknown[]> = {
    "NOT CONNECTED": [b("Hold Sync Button"), t(" and plug the wireless receiver into your PC.")],
    CONNECTED: [
      t("Your wireless receiver is connected. Release the Sync Button and "), b("press Update"),
      t(" to start updating your firmware."),
    ],
    UPDATING: [t(NBSP)],
    UPDATED: [t("Your wireless receiver has finished updating. You can now safely disconnect it or close the launcher.")],
    FAILED_DEVICE_CONNECTED: FAILED,
    FAILED_DEVICE_DISCONNECTED: FAILED,
    BOGUS: [t(NBSP)],
  };

  it.each(ALL_STATES)("%s: shows its line", (state) => {
    const view = draw(<BannerGuitarDongle state={state} />);
    expect(runs(view.querySelector(".message")!)).toEqual(dongleRuns[state]);
    expect(view.querySelector(".dongle-banner")!.getAttribute("src")).toBe("/imgs/banner/guitar_dongle.png");
  });
});

describe("status bar", () => {
  it.each([
    ["NOT CONNECTED", "NOT CONNECTED", "tone-red"],
    ["FAILED_DEVICE_CONNECTED", "ERROR", "tone-red"],
    ["FAILED_DEVICE_DISCONNECTED", "ERROR", "tone-red"],
    ["CONNECTED", "CONNECTED", "tone-green"],
    ["UPDATING", "UPDATING", "tone-green"],
    ["UPDATED", "COMPLETE", "tone-green"],
    ["BOGUS", "Unknown", "tone-base"],
    ["", "Unknown", "tone-base"],
  ])("%j is labelled %j (%s)", (state, text, tone) => {
    const label = draw(<StatusLabel state={state} />).firstElementChild!;
    expect(label.textContent).toBe(text);
    expect(label.classList.contains(tone)).toBe(true);
  });

  it.each([
    ["UPDATING", "do_not_disconnect", "/imgs/text/text_do_not_disconnecet.svg", 127],
    ["FAILED_DEVICE_CONNECTED", "update_failed", "/imgs/text/text_update_failed.svg", 364],
    ["FAILED_DEVICE_DISCONNECTED", "update_failed", "/imgs/text/text_update_failed.svg", 364],
    ["NOT CONNECTED", undefined],
    ["CONNECTED", undefined],
    ["UPDATED", undefined],
    ["BOGUS", undefined],
  ])("%s: middle text %s", (state, which, src?: string, width?: number) => {
    bridge.current = new FakeBridge();
    const image = draw(<ControlBar state={state} kind="body" platform="guitar_korvel" />).querySelector("img[data-mid]");
    if (which === undefined) return expect(image).toBeNull();
    expect((image as HTMLImageElement).dataset.mid).toBe(which);
    const { width: w, height: h } = image as HTMLImageElement;
    expect([image!.getAttribute("src"), w, h]).toEqual([src, width, 11]);
  });

  // state -> what the polite status region reads, what the assertive failure region reads
  it.each([
    ["NOT CONNECTED", "DEVICE STATUS: NOT CONNECTED", ""],
    ["CONNECTED", "DEVICE STATUS: CONNECTED", ""],
    ["UPDATING", "DEVICE STATUS: UPDATING DO NOT DISCONNECT", ""],
    ["UPDATED", "DEVICE STATUS: COMPLETE", ""],
    ["FAILED_DEVICE_CONNECTED", "DEVICE STATUS: ERROR", "UPDATE FAILED - PLEASE RECONNECT AND TRY AGAIN"],
    ["FAILED_DEVICE_DISCONNECTED", "DEVICE STATUS: ERROR", "UPDATE FAILED - PLEASE RECONNECT AND TRY AGAIN"],
    ["BOGUS", "DEVICE STATUS: Unknown", ""],
  ])("%s: the status region reads %j, the failure region %j", (state, status, failure) => {
    bridge.current = new FakeBridge();
    const view = draw(<ControlBar state={state} kind="dongle" platform="guitar_korvel_dongle" />);
    const [statusRegion, failureRegion] = [view.querySelector('[role="status"]')!, view.querySelector('[role="alert"]')!];
    expect(spokenText(statusRegion)).toBe(status);
    expect(spokenText(failureRegion)).toBe(failure);
    // Neither region holds a control: a button appearing is not read out as status.
    expect(statusRegion.querySelector("button")).toBeNull();
    expect(failureRegion.querySelector("button")).toBeNull();
  });

  it("keeps the failure text the same element while the device is plugged in again, so it is announced once", () => {
    bridge.current = new FakeBridge();
    const view = draw(<ControlBar state="FAILED_DEVICE_DISCONNECTED" kind="body" platform="guitar_korvel" />);
    const region = view.querySelector('[role="alert"]')!;
    const text = region.querySelector("img")!;
    act(() => render(<ControlBar state="FAILED_DEVICE_CONNECTED" kind="body" platform="guitar_korvel" />, view));
    expect(view.querySelector('[role="alert"]')).toBe(region);
    expect(region.querySelector("img")).toBe(text);
    act(() => render(<ControlBar state="UPDATING" kind="body" platform="guitar_korvel" />, view));
    expect(view.querySelector('[role="alert"]')).toBe(region);
    expect(region.childElementCount).toBe(0);
  });

  // state, page kind -> buttons by accessible name
  it.each([
    ["CONNECTED", "body", ["Update"]],
    ["FAILED_DEVICE_CONNECTED", "body", ["Update"]],
    ["UPDATED", "body", ["Continue to Fret Neck update"]],
    ["NOT CONNECTED", "body", []],
    ["UPDATING", "body", []],
    ["FAILED_DEVICE_DISCONNECTED", "body", []],
    ["BOGUS", "body", []],
    ["CONNECTED", "dongle", ["Update"]],
    ["FAILED_DEVICE_CONNECTED", "dongle", ["Update"]],
    ["UPDATED", "dongle", ["Return to Homepage", "Close"]],
    ["NOT CONNECTED", "dongle", []],
    ["UPDATING", "dongle", []],
    ["FAILED_DEVICE_DISCONNECTED", "dongle", []],
    ["BOGUS", "dongle", []],
  ] as const)("%s on a %s page offers %j", (state, kind, names) => {
    bridge.current = new FakeBridge();
    const view = draw(<ActionArea state={state} kind={kind} platform="guitar_korvel" />);
    const buttons = [...view.querySelectorAll("button")].map((button) => computeAccessibleName(button));
    expect(buttons).toEqual(names);
  });

  it.each([
    ["CONNECTED", ""],
    ["FAILED_DEVICE_CONNECTED", "UPDATE FAILED - PLEASE RECONNECT AND TRY AGAIN"],
  ])("%s: Update is described as %j", (state, description) => {
    bridge.current = new FakeBridge();
    const view = draw(<ControlBar state={state} kind="body" platform="guitar_korvel" />);
    const update = view.querySelector<HTMLButtonElement>(".update-button")!;
    expect(computeAccessibleName(update)).toBe("Update");
    expect(computeAccessibleDescription(update)).toBe(description);
  });

  it("Update draws its face at 117 x 33 and sends the page's firmware upgrade on each press", () => {
    const fake = (bridge.current = new FakeBridge());
    const view = draw(<ControlBar state="FAILED_DEVICE_CONNECTED" kind="dongle" platform="guitar_korvel_dongle" />);
    const face = view.querySelector<HTMLImageElement>(".update-button img")!;
    expect([face.getAttribute("src"), face.width, face.height]).toEqual(["/imgs/btn/btn_update.svg", 117, 33]);
    view.querySelector<HTMLButtonElement>(".update-button")!.click();
    view.querySelector<HTMLButtonElement>(".update-button")!.click();
    expect(fake.names()).toEqual(["guitar_korvel_dongle_firmware_upgrade", "guitar_korvel_dongle_firmware_upgrade"]);
    expect(view.textContent).toContain("DEVICE STATUS:");
  });
});

describe("progress bar", () => {
  // state, progress -> row hidden, fill width, fill drawn, label, aria-valuenow, announced
  it.each([
    ["NOT CONNECTED", 0, false, "0%", false, "0%", "0", "Update progress 0%"],
    ["UPDATING", 0.5, false, "0.5%", false, "0.5%", "0.5", "Update progress 0%"],
    ["UPDATING", 1, false, "1%", true, "1%", "1", "Update progress 0%"],
    ["UPDATING", 42, false, "42%", true, "42%", "42", "Update progress 40%"],
    ["UPDATED", 100, false, "100%", true, "100%", "100", "Update progress 100%"],
    ["UPDATED", 150, false, "150%", true, "150%", "100", "Update progress 150%"],
    ["FAILED_DEVICE_CONNECTED", 40, true, "0%", false, "0%", "0", ""],
    ["FAILED_DEVICE_DISCONNECTED", 40, true, "0%", false, "0%", "0", ""],
    ["BOGUS", 40, false, "40%", true, "40%", "40", "Update progress 40%"],
  ])("%s at %j: hidden %j, fill %s drawn %j, label %s, value %s, announced %j", (state, progress, hidden, width, drawn, label, value, announced) => {
    const view = draw(<ProgressBar state={state} progress={progress} />);
    const row = view.querySelector(".progress")!;
    const fill = view.querySelector<HTMLElement>(".fill")!;
    expect(row.classList.contains("hidden")).toBe(hidden);
    expect(fill.style.width).toBe(width);
    expect(fill.classList.contains("empty")).toBe(!drawn);
    expect(view.querySelector(".progress-label")!.textContent).toBe(label);
    // The row is the progress bar a screen reader finds, gone from it while invisible.
    expect(row.getAttribute("role")).toBe("progressbar");
    expect(computeAccessibleName(row)).toBe(hidden ? "" : "Update progress");
    expect([row.getAttribute("aria-valuemin"), row.getAttribute("aria-valuemax")]).toEqual(["0", "100"]);
    expect([row.getAttribute("aria-valuenow"), row.getAttribute("aria-valuetext")]).toEqual([value, label]);
    expect(row.getAttribute("aria-hidden")).toBe(hidden ? "true" : null);
    expect(view.querySelector('[aria-live="polite"]')!.textContent).toBe(announced);
  });

  it("announces a whole update in steps of 10 % and at its end, not at every event", () => {
    const view = draw(<ProgressBar state="UPDATING" progress={0} />);
    const region = view.querySelector('[aria-live="polite"]')!;
    const heard = [region.textContent];
    for (let percent = 0; percent <= 100; percent += 3) {
      act(() => render(<ProgressBar state="UPDATING" progress={percent === 99 ? 100 : percent} />, view));
      if (region.textContent !== heard[heard.length - 1]) heard.push(region.textContent);
    }
    expect(view.querySelector('[aria-live="polite"]')).toBe(region);
    expect(heard).toEqual([0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100].map((step) => `Update progress ${step}%`));
  });

  it.each([
    [0, 0],
    [9.9, 0],
    [10, 10],
    [42, 40],
    [99.5, 90],
    [100, 100],
    [150, 150],
  ])("announces %j %% as %j %%", (percent, announced) => {
    expect(announcedProgress(percent)).toBe(announced);
  });
});
