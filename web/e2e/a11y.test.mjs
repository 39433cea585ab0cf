// Accessibility of the built page in Chromium, against the stand-in host:
// axe-core on every page and device state, Chromium's accessibility tree at
// each status (the live regions' text, the progress bar's value), the
// progress announced in steps, the keyboard's order and focus rings on every
// page (screenshots focus-*.png), Escape, and reduced motion.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  checkAxeOn,
  accessibilityTree,
  axeViolations,
  buildPage,
  launchChromium,
  openPage,
  screenshot,
  startFakeHost,
  waitFor,
} from "./support.mjs";

let browser;
let host;
let page;
before(async () => {
  browser = await launchChromium();
  host = await startFakeHost(buildPage());
  page = await openPage(browser, host.url);
});
after(async () => {
  await page?.close();
  await host?.close();
  await browser?.close();
});

/** Sends a backend event and waits until the page logged it and drew it. */
async function backend(name, payload) {
  const logged = host.calls.length;
  host.send(name, payload);
  await waitFor(() => host.calls.slice(logged).some((call) => call.name === "rslog"), `rslog of ${name}`);
  await page.evaluate(() => new Promise((drawn) => requestAnimationFrame(() => setTimeout(drawn, 0))));
}

/** Runs axe-core, prints every finding and fails on any that is not accepted. */
const checkAxe = (t, where) => checkAxeOn(t, page, where);

const FAILURE = "UPDATE FAILED - PLEASE RECONNECT AND TRY AGAIN";
// state, progress sent first, what the status region reads, the progress bar's value (null: not in the tree),
// what the failure region reads, what the progress announcement reads
const STATES = [
  ["NOT CONNECTED", undefined, "DEVICE STATUS: NOT CONNECTED", 0, "", "Update progress 0%"],
  ["CONNECTED", undefined, "DEVICE STATUS: CONNECTED", 0, "", "Update progress 0%"],
  ["UPDATING", 42, "DEVICE STATUS: UPDATING DO NOT DISCONNECT", 42, "", "Update progress 40%"],
  ["UPDATED", 100, "DEVICE STATUS: COMPLETE", 100, "", "Update progress 100%"],
  ["FAILED_DEVICE_DISCONNECTED", undefined, "DEVICE STATUS: ERROR", null, FAILURE, ""],
  ["FAILED_DEVICE_CONNECTED", undefined, "DEVICE STATUS: ERROR", null, FAILURE, ""],
  ["REBOOTING", undefined, "DEVICE STATUS: Unknown", 100, "", "Update progress 100%"],
];

/** Walks a device page through every state: axe-core and Chromium's accessibility tree at each. */
async function everyState(t, platform, page_) {
  for (const [state, progress, status, value, failure, announced] of STATES) {
    if (progress !== undefined) await backend(`${platform}:update_progress`, progress);
    await backend(`${platform}:status`, state);
    await checkAxe(t, `${page_} ${state}`);
    const tree = await accessibilityTree(page);
    assert.deepEqual(
      tree.liveRegions(),
      [
        // what to do when the device stopped answering or the updater has gone, empty until then
        { role: "alert", live: "assertive", text: "" },
        { role: "alert", live: "assertive", text: failure },
        // five polite regions: the not-detected help's (empty until its wait has passed),
        // the flash's two notes (progress stopped, tried once more: empty until then), the
        // note that the updater ends with the flash (empty until the window says so), and
        // the progress, which the tree lists third
        { role: "generic", live: "polite", text: "" },
        { role: "generic", live: "polite", text: "" },
        { role: "generic", live: "polite", text: announced },
        { role: "generic", live: "polite", text: "" },
        { role: "generic", live: "polite", text: "" },
        { role: "status", live: "polite", text: status },
        // after a failure: the support button's status line, empty until it is pressed
        ...(failure ? [{ role: "status", live: "polite", text: "" }] : []),
      ],
      `${page_} ${state}: live regions`,
    );
    const bars = tree.all("progressbar", "Update progress");
    if (value === null) assert.equal(bars.length, 0, `${page_} ${state}: the invisible progress bar is not in the tree`);
    else {
      assert.equal(bars.length, 1, `${page_} ${state}: one progress bar`);
      const [bar] = bars;
      assert.deepEqual(
        [bar.value?.value, tree.property(bar, "valuemin"), tree.property(bar, "valuemax")],
        [value, 0, 100],
        `${page_} ${state}: progress bar value, minimum, maximum`,
      );
    }
    // Update is named by its face; after a failure with the device plugged in the failure text describes it.
    const update = tree.all("button", "Update");
    assert.equal(update.length, ["CONNECTED", "FAILED_DEVICE_CONNECTED"].includes(state) ? 1 : 0);
    if (state === "FAILED_DEVICE_CONNECTED") assert.equal(update[0].description?.value, FAILURE);
  }
}

describe("axe-core and the accessibility tree on every page and state", () => {
  it("home", async (t) => {
    await waitFor(() => host.commandNames().includes("guitar_korvel_prepare_update"));
    await checkAxe(t, "home");
    const tree = await accessibilityTree(page);
    assert.deepEqual(tree.focused(), { role: "heading", name: "Select what you would like to update:" });
    assert.equal(tree.all("main").length, 1);
    assert.deepEqual(
      tree.all("button").map((button) => button.name.value),
      ["Close", "Guitar Controller, Multi-Platform", "Wireless Receiver, Multi-Platform", "Close"],
    );
    assert.deepEqual(
      tree.all("image").map((image) => image.name.value),
      ["TOLK", "Guitar Controller, Multi-Platform", "Wireless Receiver, Multi-Platform", "Close"],
    );
  });

  it("guitar body page", async (t) => {
    await page.locator('[data-device="body"]').click();
    await page.waitForSelector(".body-instructions");
    await waitFor(() => host.commandNames().includes("guitar_korvel_monitor_start"));
    assert.deepEqual((await accessibilityTree(page)).focused(), { role: "heading", name: "Guitar controller update" });
    await everyState(t, "guitar_korvel", "body");
  });

  it("fret-neck page", async (t) => {
    await backend("guitar_korvel:status", "UPDATED");
    await page.locator(".fret-neck-button").click();
    await page.waitForSelector(".fret-page");
    await checkAxe(t, "fret neck");
    const tree = await accessibilityTree(page);
    assert.deepEqual(tree.focused(), { role: "heading", name: "HOW TO UPDATE YOUR FRET NECK" });
    assert.deepEqual(
      tree.all("button").map((button) => button.name.value),
      ["Close", "Watch guide", "Continue to Dongle update", "Return to Homepage", "Close"],
    );
  });

  it("receiver page", async (t) => {
    await page.getByText("Continue to Dongle update").click();
    await page.waitForSelector(".dongle-instructions");
    await waitFor(() => host.commandNames().includes("guitar_korvel_dongle_monitor_start"));
    assert.deepEqual((await accessibilityTree(page)).focused(), { role: "heading", name: "Wireless receiver update" });
    await everyState(t, "guitar_korvel_dongle", "receiver");
  });
});

describe("announcements", () => {
  it("reads the progress out in steps of 10 % and at the end, and the failure once", async () => {
    await backend("guitar_korvel_dongle:status", "UPDATING");
    await backend("guitar_korvel_dongle:update_progress", 0);
    // Every change of a live region's text is one announcement.
    await page.evaluate(() => {
      window.heard = [];
      for (const region of document.querySelectorAll("[aria-live], [role=status], [role=alert]")) {
        const kind = region.getAttribute("role") ?? "progress";
        new MutationObserver(() => window.heard.push([kind, region.textContent || region.querySelector("img")?.alt || ""])).observe(
          region,
          { subtree: true, childList: true, characterData: true },
        );
      }
    });
    for (let percent = 1; percent <= 100; percent++) host.send("guitar_korvel_dongle:update_progress", percent);
    await page.waitForFunction(() => document.querySelector(".progress-label").textContent === "100%");
    await backend("guitar_korvel_dongle:status", "FAILED_DEVICE_DISCONNECTED");
    await backend("guitar_korvel_dongle:status", "FAILED_DEVICE_CONNECTED");
    const heard = await page.evaluate(() => window.heard);
    assert.deepEqual(heard, [
      ...[10, 20, 30, 40, 50, 60, 70, 80, 90, 100].map((step) => ["progress", `Update progress ${step}%`]),
      ["status", "DEVICE STATUS:ERROR"],
      ["alert", FAILURE],
      ["progress", ""], // the progress leaves with the invisible row: nothing to read
      // and the device plugged in again changes none of them
    ]);
  });
});

describe("keyboard", () => {
  const focusedControl = () =>
    page.evaluate(() => {
      const element = document.activeElement;
      const style = getComputedStyle(element);
      return {
        tag: element.tagName.toLowerCase(),
        visible: element.matches(":focus-visible"),
        ring: `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}`,
      };
    });
  const focusedName = async () => (await accessibilityTree(page)).focused()?.name;

  /**
   * Focus starts on the page's heading; Shift+Tab reaches the title bar's
   * close, then Tab walks every action in order. Each control shows its ring
   * (kept as focus-<name>-<n>.png).
   */
  async function walk(name, expected) {
    assert.equal((await accessibilityTree(page)).focused()?.role, "heading", `${name}: focus on the heading`);
    await page.keyboard.press("Shift+Tab");
    const order = [];
    for (let i = 0; i < expected.length; i++) {
      if (i > 0) await page.keyboard.press("Tab");
      order.push(await focusedName());
      const control = await focusedControl();
      assert.deepEqual(control, { tag: "button", visible: true, ring: "solid 2px rgb(255, 255, 255)" }, `${name}: ring on ${order.at(-1)}`);
      await screenshot(page, `focus-${name}-${i + 1}`);
    }
    assert.deepEqual(order, expected, `${name}: Tab order`);
  }

  /** Escape changes nothing: same page, no command, no window operation, focus kept. */
  async function escapeChangesNothing(selector) {
    const calls = host.calls.length;
    const before = await focusedName();
    await page.keyboard.press("Escape");
    await page.waitForTimeout(200);
    assert.equal(await page.locator(selector).count(), 1);
    assert.deepEqual(host.calls.slice(calls), []);
    assert.equal(await focusedName(), before);
  }

  it("receiver page: Update after a failure, then Return to Homepage and Close", async () => {
    await walk("receiver-failed", ["Close", "Update"]);
    await escapeChangesNothing(".dongle-instructions");
    // The focused Update button goes with the update's end: focus returns to the heading.
    await backend("guitar_korvel_dongle:status", "UPDATED");
    await walk("receiver-updated", ["Close", "Return to Homepage", "Close"]);
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".home");
  });

  it("home page: the title bar's close, the two devices and Close", async () => {
    await walk("home", ["Close", "Guitar Controller, Multi-Platform", "Wireless Receiver, Multi-Platform", "Close"]);
    await escapeChangesNothing(".home");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Space");
    await page.waitForSelector(".body-instructions");
  });

  it("guitar body page: Update once connected, the fret-neck button once updated", async () => {
    await walk("body-not-connected", ["Close"]);
    await page.keyboard.press("Tab"); // back into the page: nothing to act on yet
    await backend("guitar_korvel:status", "CONNECTED");
    await page.evaluate(() => document.querySelector("h1").focus());
    await walk("body-connected", ["Close", "Update"]);
    await escapeChangesNothing(".body-instructions");
    await backend("guitar_korvel:status", "UPDATED");
    await walk("body-updated", ["Close", "Continue to Fret Neck update"]);
    await page.keyboard.press("Enter");
    await page.waitForSelector(".fret-page");
  });

  it("fret-neck page: the guide and the three buttons", async () => {
    await walk("fret-neck", ["Close", "Watch guide", "Continue to Dongle update", "Return to Homepage", "Close"]);
    await escapeChangesNothing(".fret-page");
  });
});

describe("reduced motion", () => {
  /** The fill's width a moment after the label shows the new progress, as a share of its final width. */
  async function fillShareSoonAfter(percent) {
    await backend("guitar_korvel:update_progress", percent);
    return page.evaluate(() => {
      const fill = document.querySelector(".fill");
      const track = document.querySelector(".track");
      return fill.getBoundingClientRect().width / ((track.clientWidth * parseFloat(fill.style.width)) / 100);
    });
  }

  it("switches off the progress fill's animation", async () => {
    await page.close();
    page = await openPage(browser, host.url);
    await page.locator('[data-device="body"]').click();
    await page.waitForSelector(".body-instructions");
    await waitFor(() => host.commandNames().filter((name) => name === "guitar_korvel_monitor_start").length >= 3);
    await backend("guitar_korvel:status", "UPDATING");
    const duration = () => page.locator(".fill").evaluate((fill) => getComputedStyle(fill).transitionDuration);

    await page.emulateMedia({ reducedMotion: "reduce" });
    assert.equal(await duration(), "0s");
    const share = await fillShareSoonAfter(80);
    assert.ok(Math.abs(share - 1) < 0.01, `the fill is at its width at once (at ${share} of it)`);

    await page.emulateMedia({ reducedMotion: "no-preference" });
    assert.equal(await duration(), "0.6s");
    await backend("guitar_korvel:update_progress", 10);
    await page.waitForTimeout(700);
    const growing = await fillShareSoonAfter(90);
    assert.ok(growing < 0.9, `the fill grows over time without the preference (at ${growing} of its width)`);
  });
});
