// The help when nothing happens, when progress stops and when a person needs
// support, in Chromium against the real browser host and simulated devices,
// with the page's waits shortened (window.__TOLK_PAGE_TIMING__).
//
//   TOLK_UPDATER_WEB=<path of tolk-updater-web> JLSIM=<path of jlsim> node --test e2e/help.test.mjs
//
// Without both variables the tests are skipped (ctest sets them).
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { checkAxeOn, deviceSessionSkip, freshDir, launchChromium, screenshot, startSession } from "./support.mjs";

const skip = deviceSessionSkip;
const STATE_TIMEOUT = 20000;
const TIMING = { notDetectedMs: 1500, stoppedMs: 1500, supportMs: 3000, estimateAfterMs: 1000 };

const statusIs = (page, text) =>
  page.waitForFunction((expected) => document.querySelector(".status-label")?.textContent === expected, text, {
    timeout: STATE_TIMEOUT,
  });
const textIs = (page, selector, text) =>
  page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, text], { timeout: STATE_TIMEOUT });

/**
 * A session whose host has a home folder of its own, with the temporary
 * folder (and so the library file) inside it, and a page with the short
 * waits and the clipboard open to it.
 */
async function helpSession(browser) {
  const home = freshDir("home");
  const tmp = join(home, "tmp");
  mkdirSync(tmp);
  const session = await startSession(browser, {
    env: { HOME: home, TMPDIR: tmp },
    beforeLoad: async (page, host) => {
      await page.addInitScript((timing) => (window.__TOLK_PAGE_TIMING__ = timing), TIMING);
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: host.origin });
    },
  });
  return { ...session, home };
}

/** Clicks "Copy details for support", waits for "Copied" and reads the clipboard back. */
async function copyDetails(page) {
  await page.getByRole("button", { name: "Copy details for support" }).click();
  await textIs(page, ".support-result", "Copied");
  return page.evaluate(() => navigator.clipboard.readText());
}

function assertNothingPrivate(details, { home, host }) {
  assert.ok(!details.includes(home), "the home folder is written as ~");
  assert.ok(!details.includes(host.token), "the browser host's token stays out");
}

describe("help in the browser host", { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchChromium();
  });
  after(() => browser?.close());

  it("helps when the device is not detected, with what the monitor saw, and goes when it connects", async (t) => {
    const session = await helpSession(browser);
    const { page, plug, jlsim } = session;
    try {
      await page.locator('[data-device="body"]').click();
      await statusIs(page, "NOT CONNECTED");
      await textIs(page, ".help-seen", "No new drive has appeared.");
      assert.match(await page.locator(".not-detected-help").textContent(), /Use a data cable: some cables only charge\./);
      await screenshot(page, "help-1-not-detected");
      await checkAxeOn(t, page, "not detected");

      assert.ok(jlsim("drive", "G").ok);
      await textIs(page, ".help-seen", "A new drive (G:) appeared, but it is not a device in update mode.");
      await screenshot(page, "help-2-not-detected-new-drive");

      plug("F", "receiver");
      await textIs(page, ".help-seen", "A wireless receiver is plugged in, in update mode. Update the wireless receiver");
      await screenshot(page, "help-3-not-detected-other-device");
      await checkAxeOn(t, page, "not detected, the other device");

      // The body comes: the help goes.
      plug("E", "body");
      await statusIs(page, "CONNECTED");
      assert.equal(await page.locator(".not-detected-help").textContent(), "");

      // On to the receiver's page through the help's button.
      jlsim("unplug", "E");
      await statusIs(page, "NOT CONNECTED");
      await page.getByRole("button", { name: "Update the wireless receiver" }).click();
      await statusIs(page, "CONNECTED");
      assert.equal(await page.locator(".title-text").textContent(), "TOLK Guitar Controller Wireless Receiver Multi-platform Firmware Updater");
    } finally {
      await session.close();
    }
  });

  it("shows the time left, says when progress stops, and copies the details for support", async (t) => {
    const session = await helpSession(browser);
    const { page, plug, host } = session;
    try {
      await page.locator('[data-device="body"]').click();
      plug("E", "body", "--duration-ms", "6000", "--pause-at", "40", "--pause-ms", "9000");
      await statusIs(page, "CONNECTED");
      await page.locator(".update-button").click();
      await statusIs(page, "UPDATING");

      await page.waitForFunction(() => /^about \d+ s left$/.test(document.querySelector(".time-left")?.textContent ?? ""), null, {
        timeout: STATE_TIMEOUT,
      });
      const estimate = Number((await page.locator(".time-left").textContent()).match(/\d+/)[0]);
      assert.ok(estimate >= 1 && estimate <= 30, `a 6 s flash (with a 9 s pause) is said to need ${estimate} s`);
      await screenshot(page, "help-4-time-left");

      // Held at 40 %: the note, the time left gone, then the way to support.
      await textIs(page, ".flash-note-text", "The update is still running. It can take a few minutes: keep the device plugged in.");
      assert.equal(await page.locator(".progress-label").textContent(), "40%");
      assert.equal(await page.locator(".time-left").count(), 0);
      await screenshot(page, "help-5-progress-stopped");
      await page.getByRole("button", { name: "Copy details for support" }).waitFor({ timeout: STATE_TIMEOUT });
      await checkAxeOn(t, page, "progress stopped");
      const details = await copyDetails(page);
      t.diagnostic(details.split("\n").slice(0, 9).join(" | "));
      assert.match(details, /^TOLK Updater \d+\.\d+\.\d+\n/);
      assert.match(details, /\nSystem: Linux /);
      assert.match(details, /\nDevice family: guitar_korvel \(guitar controller\)\n/);
      assert.match(details, /\nDevice last seen: R73_9E16_245K\n/);
      assert.match(details, /\nFirmware in the program: v3\.3\.0 \(the library read: .+\)\n/);
      assert.match(details, /\nLibrary file: ~\/tmp\/tolk-\d+\/[0-9a-f]{32}\/tmp\.dll\n/);
      assert.match(details, /\nStatus: UPDATING\nFailure: Progress has not moved from 40% for a long time\.\n/);
      assert.match(details, /\nLast \d+ log lines:\n/);
      assertNothingPrivate(details, { home: session.home, host });
      await screenshot(page, "help-6-copied");

      // It goes on: the note goes, and the flash ends.
      await statusIs(page, "COMPLETE");
      assert.equal(await page.locator(".flash-note-text").textContent(), "");
      assert.equal(await page.getByRole("button", { name: "Copy details for support" }).count(), 0);
      assert.ok(!(await page.locator("main").textContent()).toLowerCase().includes("unplug"));
    } finally {
      await session.close();
    }
  });

  it("copies the details for support on a failure page", async (t) => {
    const session = await helpSession(browser);
    const { page, plug, host } = session;
    try {
      await page.locator('[data-device="dongle"]').click();
      plug("F", "receiver", "--fail-at", "30", "--duration-ms", "600");
      await statusIs(page, "CONNECTED");
      await page.locator(".update-button").click();
      await statusIs(page, "ERROR");
      await checkAxeOn(t, page, "failed");
      const details = await copyDetails(page);
      assert.match(details, /\nDevice family: guitar_korvel_dongle \(wireless receiver\)\n/);
      assert.match(details, /\nDevice last seen: KRW_7QM42_318F\n/);
      assert.match(details, /\nStatus: FAILED_DEVICE_CONNECTED\nFailure: UPDATE FAILED - PLEASE RECONNECT AND TRY AGAIN\n/);
      assertNothingPrivate(details, { home: session.home, host });
      await screenshot(page, "help-7-failed-copied");
    } finally {
      await session.close();
    }
  });
});
