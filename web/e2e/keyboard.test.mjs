// A whole update with the keyboard alone, no mouse: home → guitar body page
// → Update → "UPDATED" → fret-neck page → receiver page → home, against the
// real browser host and simulated devices plugged with jlsim. At each status
// Chromium's accessibility tree gives what a screen reader is told: the
// status region's text, the progress bar's value and the progress
// announcement. Each focused control is kept as keyboard-<n>-<step>.png.
//
//   TOLK_UPDATER_WEB=<path of tolk-updater-web> JLSIM=<path of jlsim> node --test e2e/keyboard.test.mjs
//
// Without both variables the test is skipped (ctest sets them).
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { accessibilityTree, deviceSessionSkip, launchChromium, screenshot, startSession } from "./support.mjs";

const STATE_TIMEOUT = 20000;

/** What a screen reader is given now: focus, the status region, the progress bar and its announcement. */
async function heard(page) {
  const tree = await accessibilityTree(page);
  const regions = tree.liveRegions();
  const region = (role) => regions.find((candidate) => candidate.role === role)?.text;
  const bar = tree.all("progressbar", "Update progress")[0];
  return {
    focused: tree.focused(),
    status: region("status"),
    // what the alert regions say (the failure text's; the flash's own stays empty here)
    failure: texts(regions, "alert"),
    progress: bar?.value?.value,
    // the progress announcement among the polite generic regions (the help's and the notes' are empty here)
    announced: texts(regions, "generic"),
  };
}

/** The words of the live regions with `role`, the empty ones left out. */
const texts = (regions, role) =>
  regions
    .filter((candidate) => candidate.role === role && candidate.text !== "")
    .map((candidate) => candidate.text)
    .join(" | ");

/** Polls the accessibility tree until `done(heard)` holds; returns what was heard then. */
async function until(page, what, done) {
  const deadline = Date.now() + STATE_TIMEOUT;
  let last;
  while (Date.now() < deadline) {
    last = await heard(page);
    if (done(last)) return last;
    await page.waitForTimeout(100);
  }
  assert.fail(`timed out waiting for ${what}; last heard ${JSON.stringify(last)}`);
}

const statusIs = (page, status) => until(page, status, (now) => now.status === status);

describe("keyboard-only update through the browser host", { skip: deviceSessionSkip }, () => {
  let browser;
  before(async () => {
    browser = await launchChromium();
  });
  after(() => browser?.close());

  it("updates the guitar body and the receiver with Tab, Enter and Space alone", async () => {
    const session = await startSession(browser);
    const { page, calls, plug } = session;
    let shot = 0;
    /** Tab until the named control has focus (at most `presses` times), with its ring on the screen. */
    const tabTo = async (name, presses = 1) => {
      for (let i = 0; i < presses && (await heard(page)).focused?.name !== name; i++) await page.keyboard.press("Tab");
      assert.deepEqual((await heard(page)).focused, { role: "button", name });
      assert.equal(await page.evaluate(() => document.activeElement.matches(":focus-visible")), true);
      await screenshot(page, `keyboard-${++shot}-${name.replace(/\W+/g, "-").toLowerCase()}`);
    };
    const headingHasFocus = (name) => until(page, `focus on the heading ${name}`, (now) => now.focused?.role === "heading" && now.focused.name === name);
    try {
      // No mouse at all: any pointer press on the page fails the test at its end.
      await page.evaluate(() => {
        window.pointerPresses = 0;
        document.addEventListener("pointerdown", () => window.pointerPresses++, true);
      });

      // Home: focus on the heading; Tab reaches the guitar body.
      await headingHasFocus("Select what you would like to update:");
      await tabTo("Guitar Controller, Multi-Platform");
      await page.keyboard.press("Enter");

      // Body page, nothing plugged: the status region reads it, the bar is at 0.
      await headingHasFocus("Guitar controller update");
      assert.deepEqual(await statusIs(page, "DEVICE STATUS: NOT CONNECTED"), {
        focused: { role: "heading", name: "Guitar controller update" },
        status: "DEVICE STATUS: NOT CONNECTED",
        failure: "",
        progress: 0,
        announced: "Update progress 0%",
      });

      plug("E", "body", "--duration-ms", "4000");
      assert.equal((await statusIs(page, "DEVICE STATUS: CONNECTED")).progress, 0);
      await tabTo("Update");
      await page.keyboard.press("Space");

      // Updating: the Update button goes and focus returns to the heading; the
      // bar's value follows the label and the announcement keeps to steps of 10 %.
      const updating = await statusIs(page, "DEVICE STATUS: UPDATING DO NOT DISCONNECT");
      assert.deepEqual(updating.focused, { role: "heading", name: "Guitar controller update" });
      await page.keyboard.press("Escape"); // harmless: the update goes on
      const midway = await until(page, "progress of 30 % or more", (now) => now.progress >= 30 && now.progress < 100);
      assert.match(midway.announced, /^Update progress [1-9]0%$/);
      const label = await page.locator(".progress-label").textContent();
      assert.ok(Math.abs(parseFloat(label) - midway.progress) <= 10, `bar ${midway.progress}, label ${label}`);
      await screenshot(page, `keyboard-${++shot}-updating`);

      const updated = await statusIs(page, "DEVICE STATUS: COMPLETE");
      assert.deepEqual([updated.progress, updated.announced, updated.failure], [100, "Update progress 100%", ""]);
      await tabTo("Continue to Fret Neck update");
      await page.keyboard.press("Enter");

      // Fret-neck page: past the guide, on to the receiver.
      await headingHasFocus("HOW TO UPDATE YOUR FRET NECK");
      await tabTo("Watch guide");
      await tabTo("Continue to Dongle update");
      await page.keyboard.press("Enter");

      // Receiver page: the same course.
      await headingHasFocus("Wireless receiver update");
      assert.equal((await statusIs(page, "DEVICE STATUS: NOT CONNECTED")).progress, 0);
      plug("F", "receiver", "--duration-ms", "1500");
      await statusIs(page, "DEVICE STATUS: CONNECTED");
      await tabTo("Update");
      await page.keyboard.press("Enter");
      const done = await statusIs(page, "DEVICE STATUS: COMPLETE");
      assert.equal(done.progress, 100);
      await tabTo("Return to Homepage", 2);
      await page.keyboard.press("Space");

      // Home again: the preparation goes out a second time; the title bar's close is one Shift+Tab away.
      await headingHasFocus("Select what you would like to update:");
      assert.equal(calls.filter((call) => call.name === "ipc/guitar_korvel_prepare_update").length, 2);
      await page.keyboard.press("Shift+Tab");
      assert.deepEqual((await heard(page)).focused, { role: "button", name: "Close" });
      await screenshot(page, `keyboard-${++shot}-title-bar-close`);

      assert.equal(await page.evaluate(() => window.pointerPresses), 0, "the mouse was never used");
      assert.equal(calls.filter((call) => call.name.startsWith("window/")).length, 0, "no window operation was asked for");
    } finally {
      await session.close();
    }
  });
});
