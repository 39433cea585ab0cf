// A whole guitar-body-then-receiver update in Chromium, against the real
// browser host and simulated devices plugged with jlsim.
//
//   TOLK_UPDATER_WEB=<path of tolk-updater-web> JLSIM=<path of jlsim> node --test e2e/journey.test.mjs
//
// Without both variables the tests are skipped (ctest sets them).
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { WINDOW, box, deviceSessionSkip, launchChromium, screenshot, startSession } from "./support.mjs";

const skip = deviceSessionSkip;
const STATE_TIMEOUT = 20000;

const statusIs = (page, text) =>
  page.waitForFunction((expected) => document.querySelector(".status-label")?.textContent === expected, text, {
    timeout: STATE_TIMEOUT,
  });
const fillWidth = (page) => page.locator(".fill").evaluate((fill) => fill.getBoundingClientRect().width);
const count = (calls, name) => calls.filter((call) => call.name === name).length;
const waitForCalls = async (calls, name, atLeast) => {
  for (let i = 0; i < 100 && count(calls, name) < atLeast; i++) await new Promise((wait) => setTimeout(wait, 50));
  assert.ok(count(calls, name) >= atLeast, `${name} sent ${count(calls, name)} times, expected ${atLeast}`);
};

describe("update journey through the browser host", { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchChromium();
  });
  after(() => browser?.close());

  it("updates the guitar body, shows the fret-neck guide, then updates the receiver", async () => {
    const session = await startSession(browser);
    const { page, calls, plug, jlsim } = session;
    try {
      // Home: the preparation goes out on opening.
      await waitForCalls(calls, "ipc/guitar_korvel_prepare_update", 1);
      assert.deepEqual(await box(page.locator(".title-bar")), { x: 0, y: 0, width: 800, height: 26, right: 800, bottom: 26 });
      const closeText = await box(page.locator(".home-close img"));
      assert.deepEqual([closeText.width, closeText.height], [76, 11]);
      await screenshot(page, "journey-home");

      // Body page before the device is there.
      await page.locator('[data-device="body"]').click();
      await statusIs(page, "NOT CONNECTED");
      await waitForCalls(calls, "ipc/guitar_korvel_monitor_start", 1);
      assert.equal(await page.locator(".progress-label").textContent(), "0%");
      await screenshot(page, "journey-body-1-not-connected");

      // Plugged in update mode: CONNECTED and the Update button at its place.
      plug("E", "body", "--duration-ms", "4000");
      await statusIs(page, "CONNECTED");
      const update = await box(page.locator(".update-button img"));
      assert.deepEqual([update.width, update.height, WINDOW.width - update.right], [117, 33, 69]);
      assert.ok(calls.some((call) => call.name === "ipc/rslog" && JSON.parse(call.body).content === "got guitar_korvel:status CONNECTED"));
      await screenshot(page, "journey-body-2-connected");

      // Update: UPDATING, DO NOT DISCONNECT, the fill growing.
      await page.locator(".update-button").click();
      await statusIs(page, "UPDATING");
      const warning = await box(page.locator('[data-mid="do_not_disconnect"]'));
      assert.deepEqual([warning.width, warning.height], [127, 11]);
      await page.waitForFunction(() => parseFloat(document.querySelector(".progress-label").textContent) >= 20, null, { timeout: STATE_TIMEOUT });
      await page.waitForTimeout(700);
      const early = await fillWidth(page);
      await page.waitForFunction(() => parseFloat(document.querySelector(".progress-label").textContent) >= 60, null, { timeout: STATE_TIMEOUT });
      await page.waitForTimeout(700);
      assert.ok((await fillWidth(page)) > early, "the fill grows with the progress");
      await screenshot(page, "journey-body-3-updating");

      // Finished: COMPLETE and the fret-neck button; the device leaves update mode and the page keeps it.
      await statusIs(page, "COMPLETE");
      assert.equal(await page.locator(".progress-label").textContent(), "100%");
      await page.locator(".fret-neck-button").waitFor();
      jlsim("unplug", "E"); // the device may already have left update mode by itself
      await page.waitForTimeout(1500); // more than two monitor scans
      assert.equal(await page.locator(".status-label").textContent(), "COMPLETE");
      await screenshot(page, "journey-body-4-updated");

      // Fret-neck page: binds the body again, then on to the receiver.
      const bodyStarts = count(calls, "ipc/guitar_korvel_monitor_start");
      await page.locator(".fret-neck-button").click();
      await page.locator(".fret-page").waitFor();
      await waitForCalls(calls, "ipc/guitar_korvel_monitor_start", bodyStarts + 1);
      await screenshot(page, "journey-fret-neck");
      await page.getByText("Continue to Dongle update").click();
      await page.locator(".dongle-instructions").waitFor();
      await statusIs(page, "NOT CONNECTED");
      assert.equal(await page.locator(".progress-label").textContent(), "0%");
      await waitForCalls(calls, "ipc/guitar_korvel_dongle_monitor_start", 1);

      // Receiver update.
      plug("F", "receiver", "--duration-ms", "1500");
      await statusIs(page, "CONNECTED");
      await page.locator(".update-button").click();
      await statusIs(page, "COMPLETE");
      assert.equal(await page.locator(".progress-label").textContent(), "100%");
      await screenshot(page, "journey-receiver-updated");

      // Back home: the store is reset and the preparation goes out again.
      await page.getByText("Return to Homepage").click();
      await page.locator(".home").waitFor();
      await waitForCalls(calls, "ipc/guitar_korvel_prepare_update", 2);
      assert.equal(calls.filter((call) => call.name.endsWith("_monitor_stop")).length, 0, "no monitor stop is ever sent");
    } finally {
      await session.close();
    }
  });

  // The monitor's first scan finds the device at once: its "CONNECTED" must
  // not go out before the page listens.
  it("a receiver plugged in before its page opens shows CONNECTED", async () => {
    const session = await startSession(browser);
    const { page, calls, plug } = session;
    try {
      plug("F", "receiver");
      await waitForCalls(calls, "ipc/guitar_korvel_prepare_update", 1);
      await page.locator('[data-device="dongle"]').click();
      await statusIs(page, "CONNECTED");
      await waitForCalls(calls, "ipc/guitar_korvel_dongle_monitor_start", 1);
      const logged = calls.filter((call) => call.name === "ipc/rslog").map((call) => JSON.parse(call.body).content);
      assert.deepEqual(logged, ["got guitar_korvel_dongle:status CONNECTED"]);
      await page.locator(".update-button").waitFor();
      await screenshot(page, "journey-receiver-plugged-before-opening");
    } finally {
      await session.close();
    }
  });

  it("a failing body shows ERROR and its recovery steps, and Update tries again", async () => {
    const session = await startSession(browser);
    const { page, calls, plug, jlsim } = session;
    try {
      await page.locator('[data-device="body"]').click();
      await statusIs(page, "NOT CONNECTED");
      plug("E", "body", "--fail-at", "40", "--duration-ms", "1500");
      await statusIs(page, "CONNECTED");
      await page.locator(".update-button").click();
      await statusIs(page, "ERROR");
      const failure = await box(page.locator('[data-mid="update_failed"]'));
      assert.deepEqual([failure.width, failure.height], [364, 11]);
      assert.match(await page.locator(".message").textContent(), /Turn off the guitar controller.*Unplug cable from the guitar controller/);
      assert.equal(await page.locator(".progress").evaluate((row) => getComputedStyle(row).opacity), "0");
      await screenshot(page, "journey-body-5-failed");

      // Still in update mode: the monitor reports it plugged in and Update is the way to try again.
      await page.locator(".update-button").waitFor({ timeout: STATE_TIMEOUT });
      assert.equal(await page.locator(".status-label").textContent(), "ERROR");
      await screenshot(page, "journey-body-6-failed-connected");
      const upgrades = count(calls, "ipc/guitar_korvel_firmware_upgrade");
      await page.locator(".update-button").click();
      await statusIs(page, "UPDATING");
      assert.equal(count(calls, "ipc/guitar_korvel_firmware_upgrade"), upgrades + 1);
      await statusIs(page, "ERROR");

      // The user follows the steps: unplugs, plugs a healthy device, presses Update again.
      assert.ok(jlsim("unplug", "E").ok);
      await page.waitForTimeout(1500);
      plug("E", "body", "--duration-ms", "1500");
      await page.locator(".update-button").waitFor({ timeout: STATE_TIMEOUT });
      await page.locator(".update-button").click();
      await statusIs(page, "COMPLETE");
      assert.equal(await page.locator(".progress").evaluate((row) => getComputedStyle(row).opacity), "1");
    } finally {
      await session.close();
    }
  });
});
