// The flash's guard in Chromium against the real browser host and simulated
// devices: the host killed in the middle of a slow flash (the page says that
// the updater stopped, and what to do), the close question during a flash
// (checked with axe-core), and the browser's own question before the tab
// goes while the flash runs (asked here by a reload: headless Chromium
// closes a tab without asking).
//
//   TOLK_UPDATER_WEB=<path of tolk-updater-web> JLSIM=<path of jlsim> node --test e2e/flash-guard-host.test.mjs
//
// Without both variables the tests are skipped (ctest sets them).
//
// The close question is raised here through the host's route for events
// raised by a page (POST /event/window:close_requested), which sends it to
// the page as the window sends it when a close is asked during a flash.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { accessibilityTree, checkAxeOn, deviceSessionSkip, launchChromium, screenshot, startSession } from "./support.mjs";

const skip = deviceSessionSkip;
const STATE_TIMEOUT = 20000;
const LOST_TEXT =
  "The updater stopped during the update. Start it again; if the device is still in update mode, press Update to flash it again.";

const statusIs = (page, text) =>
  page.waitForFunction((expected) => document.querySelector(".status-label")?.textContent === expected, text, {
    timeout: STATE_TIMEOUT,
  });
const progressAtLeast = (page, percent) =>
  page.waitForFunction((least) => parseFloat(document.querySelector(".progress-label")?.textContent) >= least, percent, {
    timeout: STATE_TIMEOUT,
  });

/** A body page whose slow flash runs: a minute for the whole flash. */
async function slowFlash(browser) {
  const session = await startSession(browser);
  const { page, plug } = session;
  await page.locator('[data-device="body"]').click();
  plug("E", "body", "--duration-ms", "60000");
  await statusIs(page, "CONNECTED");
  await page.locator(".update-button").click();
  await statusIs(page, "UPDATING");
  await progressAtLeast(page, 2);
  return session;
}

describe("the flash guard with the browser host", { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchChromium();
  });
  after(() => browser?.close());

  it("the host killed in the middle of a flash: the page says the updater stopped, and what to do", async (t) => {
    const session = await slowFlash(browser);
    const { page, host } = session;
    try {
      const killed = Date.now();
      host.child.kill("SIGKILL");
      await host.exited;
      await page.waitForFunction((lost) => document.querySelector(".flash-alert")?.textContent === lost, LOST_TEXT, {
        timeout: STATE_TIMEOUT,
      });
      t.diagnostic(`the page said so ${Date.now() - killed} ms after the host was killed`);
      assert.equal(await page.locator(".time-left").count(), 0, "no time left for a flash that no longer runs");
      assert.equal(await page.locator(".flash-note-text").textContent(), "", "no \"still running\"");
      await screenshot(page, "flash-guard-host-killed");
    } finally {
      await session.close();
    }
  });

  it("the close question during a flash: Wait keeps the flash, the browser asks before the tab goes", async (t) => {
    const session = await slowFlash(browser);
    const { page, host } = session;
    try {
      await page.locator(".title-close").focus();
      const raised = await fetch(`${host.origin}/event/window:close_requested`, {
        method: "POST",
        headers: { ...host.headers, "Content-Type": "application/json" },
        body: "null",
      });
      assert.equal(raised.status, 200);
      const dialog = page.getByRole("alertdialog", { name: "Close the updater?" });
      await dialog.waitFor();
      assert.equal(
        await page.locator(".close-dialog-text").textContent(),
        "The update is still running. Closing now can leave the device unusable.",
      );
      assert.deepEqual((await accessibilityTree(page)).focused(), { role: "button", name: "Wait" });
      await checkAxeOn(t, page, "close question during a flash");
      await screenshot(page, "flash-guard-host-close-question");
      await page.keyboard.press("Enter");
      await dialog.waitFor({ state: "detached" });
      assert.equal(await page.locator(".status-label").textContent(), "UPDATING");
      assert.equal(host.child.exitCode, null, "Wait keeps the program running");

      // Reloading the tab while the flash runs: the browser's own question, answered "stay".
      await page.evaluate(() => (window.__sameDocument = true));
      const asked = new Promise((resolve) =>
        page.once("dialog", async (question) => {
          const type = question.type();
          await question.dismiss();
          resolve(type);
        }),
      );
      const reloading = page.reload({ timeout: 3000 }).then(
        () => "reloaded",
        () => "stayed",
      );
      assert.equal(await asked, "beforeunload");
      assert.equal(await reloading, "stayed");
      assert.equal(await page.evaluate(() => window.__sameDocument), true, "the page was not reloaded");
      assert.equal(await page.locator(".status-label").textContent(), "UPDATING");
    } finally {
      await session.close();
    }
  });
});
