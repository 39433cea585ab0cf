// The flash's guard in Chromium against the stand-in host: the close
// question (a modal alert dialog, checked with axe-core and Chromium's
// accessibility tree), the note that the updater ends with the flash, the
// backend's notices about a flash and the retry, and a host that has gone.
// In the page's own colours and in forced colours (dark and light): every
// text inside the 800×405 window, none cut off, none over another; a
// screenshot of each (flash-guard-<theme>-*.png).
//
// The close question comes from the window (window:close_requested); here
// the stand-in host sends it, as the real hosts do during a flash.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  WINDOW,
  accessibilityTree,
  buildPage,
  checkAxeOn,
  launchChromium,
  openPage,
  screenshot,
  startFakeHost,
  waitFor,
} from "./support.mjs";

const CLOSE_TEXT = "The update is still running. Closing now can leave the device unusable.";
const NOT_RESPONDING_CLOSE_TEXT = "The device has stopped answering. Closing now can leave it unusable.";
const LOST_TEXT =
  "The updater stopped during the update. Start it again; if the device is still in update mode, press Update to flash it again.";

let browser;
let dist;
before(async () => {
  browser = await launchChromium();
  dist = buildPage();
});
after(() => browser?.close());

/**
 * The layout's faults among the page's visible texts and controls: a text
 * or control reaching outside the window, and two of `apart` that overlap
 * (each selector's first visible element; a text's box is that of its words,
 * so a line wider than its element counts with its whole width).
 */
export async function layoutFaults(page, apart) {
  return page.evaluate(
    ([apart, window_]) => {
      const faults = [];
      const visible = (element) => {
        const rect = element.getBoundingClientRect();
        if (rect.width === 0 || rect.height === 0) return false;
        for (let at = element; at; at = at.parentElement) {
          const style = getComputedStyle(at);
          if (style.display === "none" || style.visibility === "hidden" || style.opacity === "0") return false;
        }
        return true;
      };
      const boxOf = (element) => {
        if (element.matches("button, .action, .support, .close-dialog, .close-dialog-buttons") || !element.textContent.trim()) {
          return element.getBoundingClientRect();
        }
        // Across: as wide as its words (a line may be wider than its element); down: its lines' box.
        const words = document.createRange();
        words.selectNodeContents(element);
        const across = words.getBoundingClientRect();
        const down = element.getBoundingClientRect();
        return { left: across.left, right: across.right, top: down.top, bottom: down.bottom };
      };
      const boxes = [];
      for (const selector of apart) {
        const element = [...document.querySelectorAll(selector)].find(visible);
        if (!element) continue;
        const rect = boxOf(element);
        boxes.push({ selector, rect });
        if (rect.left < -0.5 || rect.top < -0.5 || rect.right > window_.width + 0.5 || rect.bottom > window_.height + 0.5) {
          faults.push(`${selector} reaches outside the window: ${JSON.stringify(rect)}`);
        }
      }
      for (let i = 0; i < boxes.length; i++) {
        for (let j = i + 1; j < boxes.length; j++) {
          const [a, b] = [boxes[i].rect, boxes[j].rect];
          const overlap = Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
          if (overlap) faults.push(`${boxes[i].selector} overlaps ${boxes[j].selector}`);
        }
      }
      return faults;
    },
    [apart, WINDOW],
  );
}

/** What must stay apart on a device page: the notes, the status row's parts, the progress row. */
const DEVICE_PAGE_PARTS = [
  ".title-text",
  ".version",
  ".ending-note",
  ".flash-note-text",
  ".flash-retry",
  ".flash-alert",
  ".flash-note .support",
  ".status > span:first-child",
  ".status-label",
  ".mid-text",
  ".failure-notice",
  ".action",
  ".track",
  ".progress-label",
  ".support-corner",
];

for (const theme of ["normal", "forced-dark", "forced-light"]) {
  describe(`flash guard, ${theme}`, () => {
    let host;
    let page;
    before(async () => {
      host = await startFakeHost(dist);
      page = await openPage(browser, host.url);
      if (theme !== "normal") await page.emulateMedia({ forcedColors: "active", colorScheme: theme.slice("forced-".length) });
      await page.locator('[data-device="body"]').click();
      await waitFor(() => host.commandNames().includes("guitar_korvel_monitor_start"), "the monitor start");
    });
    after(async () => {
      await page?.close();
      await host?.close();
    });

    /** Sends a backend event and waits until the page logged it and drew it. */
    const backend = async (name, payload) => {
      const logged = host.calls.length;
      host.send(name, payload);
      await waitFor(() => host.calls.slice(logged).some((call) => call.name === "rslog"), `rslog of ${name}`);
      await drawn();
    };
    const drawn = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
    const text = (selector) => page.locator(selector).first().textContent();
    const assertLaidOut = async (where) => assert.deepEqual(await layoutFaults(page, DEVICE_PAGE_PARTS), [], where);

    it("a busy device: the failure text, the Update button still there", async (t) => {
      await backend("guitar_korvel:status", "CONNECTED");
      await backend("guitar_korvel:flash_notice", { kind: "busy", drive: "E", pid: 4242 });
      assert.equal(await text(".failure-notice"), "Drive E is being updated by another TOLK Updater (process 4242).");
      assert.equal(await page.locator(".update-button").count(), 1);
      await screenshot(page, `flash-guard-${theme}-1-busy`);
      await assertLaidOut("busy");
      if (theme === "normal") await checkAxeOn(t, page, "busy");
    });

    it("an interrupted last flash: its words as the failure text", async (t) => {
      await backend("guitar_korvel:flash_notice", { kind: "interrupted", drive: "E", percent: 30, cause: "closed" });
      await backend("guitar_korvel:status", "FAILED_DEVICE_CONNECTED");
      assert.equal(await text(".failure-notice"), "The last update stopped at 30 % when the updater closed. Press Update to flash it again.");
      await screenshot(page, `flash-guard-${theme}-2-interrupted`);
      await assertLaidOut("interrupted");
      if (theme === "normal") await checkAxeOn(t, page, "interrupted");
    });

    it("a retry: the note, the time left gone", async (t) => {
      await backend("guitar_korvel:status", "UPDATING");
      await backend("guitar_korvel:update_progress", 99);
      await backend("guitar_korvel:flash_retry", { attempt: 2, percent: 99 });
      await backend("guitar_korvel:update_progress", 4);
      assert.equal(await text(".flash-retry"), "Stopped at 99 %; trying once more.");
      await screenshot(page, `flash-guard-${theme}-3-retry`);
      await assertLaidOut("retry");
      if (theme === "normal") await checkAxeOn(t, page, "retry");
    });

    it("the updater ends with the flash: the note under the title bar", async () => {
      host.send("window:ending_after_flash", null);
      await waitFor(async () => (await text(".ending-note")) === "The updater will close when the update ends.", "the ending note");
      await screenshot(page, `flash-guard-${theme}-4-ending`);
      await assertLaidOut("ending");
    });

    it("a device that stopped answering: what to do, assertively", async (t) => {
      await backend("guitar_korvel:flash_notice", { kind: "not_responding", drive: "E", percent: 4, seconds: 300 });
      assert.equal(await text(".flash-alert"), "The device has not answered for 5 minutes. Unplug it, put it into update mode again and press Update.");
      await screenshot(page, `flash-guard-${theme}-5-not-responding`);
      await assertLaidOut("not responding");
      if (theme === "normal") await checkAxeOn(t, page, "not responding");
    });

    it("the close question: a modal alert dialog, Wait focused, axe-clean; Escape waits", async (t) => {
      // Focus on the title bar's cross, as after a keyboard press on it.
      await page.locator(".title-close").focus();
      host.send("window:close_requested", null);
      const dialog = page.getByRole("alertdialog");
      await dialog.waitFor();
      assert.equal(await dialog.getAttribute("aria-modal"), "true");
      assert.equal(await page.locator(".close-dialog-text").textContent(), NOT_RESPONDING_CLOSE_TEXT);
      const tree = await accessibilityTree(page);
      const [node] = tree.all("alertdialog");
      assert.equal(node?.name?.value, "Close the updater?");
      assert.equal(node?.description?.value, NOT_RESPONDING_CLOSE_TEXT);
      assert.deepEqual(tree.focused(), { role: "button", name: "Wait" });
      // Behind the dialog nothing is reachable: Tab and Shift+Tab stay on its two buttons.
      const names = [];
      for (const press of ["Tab", "Tab", "Shift+Tab"]) {
        await page.keyboard.press(press);
        names.push((await accessibilityTree(page)).focused()?.name);
      }
      assert.deepEqual(names, ["Close anyway", "Wait", "Close anyway"]);
      assert.equal(await page.locator(".app").evaluate((app) => app.inert), true);
      assert.deepEqual(await layoutFaults(page, [".close-dialog-title", ".close-dialog-text", ".close-dialog-buttons"]), []);
      await page.keyboard.press("Shift+Tab");
      await screenshot(page, `flash-guard-${theme}-6-close-question`);
      if (theme === "normal") await checkAxeOn(t, page, "close question");
      const before = host.calls.length;
      await page.keyboard.press("Escape");
      await page.getByRole("alertdialog").waitFor({ state: "detached" });
      await drawn();
      assert.deepEqual((await accessibilityTree(page)).focused(), { role: "button", name: "Close" });
      assert.deepEqual(host.calls.slice(before), []);
    });

    it("the close question with the flash running: Close anyway asks the window to close, confirmed", async () => {
      await backend("guitar_korvel:update_progress", 10); // the device answers again
      host.send("window:close_requested", null);
      await page.getByRole("alertdialog").waitFor();
      assert.equal(await page.locator(".close-dialog-text").textContent(), CLOSE_TEXT);
      await page.getByRole("button", { name: "Close anyway" }).click();
      await waitFor(() => host.calls.some((call) => call.kind === "window" && call.name === "window.close"), "window.close");
      assert.deepEqual(
        host.calls.filter((call) => call.kind === "window" && call.name === "window.close").map((call) => call.args),
        [{ confirmed: true }],
      );
    });

    it("the host gone in the middle of the flash: what to do instead of a running flash", async (t) => {
      await page.locator(".flash-alert").waitFor({ state: "attached" });
      await host.close();
      host = undefined;
      await page.waitForFunction((lost) => document.querySelector(".flash-alert")?.textContent === lost, LOST_TEXT, { timeout: 15000 });
      assert.equal(await page.locator(".time-left").count(), 0);
      assert.equal(await text(".flash-note-text"), "");
      await screenshot(page, `flash-guard-${theme}-7-host-gone`);
      await assertLaidOut("host gone");
      if (theme === "normal") await checkAxeOn(t, page, "host gone");
    });
  });
}

describe("flash guard, receiver page", () => {
  let host;
  let page;
  before(async () => {
    host = await startFakeHost(dist);
    page = await openPage(browser, host.url);
    await page.locator('[data-device="dongle"]').click();
    await waitFor(() => host.commandNames().includes("guitar_korvel_dongle_monitor_start"), "the monitor start");
  });
  after(async () => {
    await page?.close();
    await host?.close();
  });

  const backend = async (name, payload) => {
    const logged = host.calls.length;
    host.send(name, payload);
    await waitFor(() => host.calls.slice(logged).some((call) => call.name === "rslog"), `rslog of ${name}`);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
  };

  it("a busy receiver, one that stopped answering, and the host gone: each text clear of the others", async () => {
    await backend("guitar_korvel_dongle:status", "CONNECTED");
    await backend("guitar_korvel_dongle:flash_notice", { kind: "busy", drive: "F", pid: 4242 });
    await screenshot(page, "flash-guard-receiver-1-busy");
    assert.deepEqual(await layoutFaults(page, [...DEVICE_PAGE_PARTS, ".dongle-banner", ".dongle-instructions .message"]), [], "busy");

    await backend("guitar_korvel_dongle:status", "UPDATING");
    await backend("guitar_korvel_dongle:update_progress", 40);
    await backend("guitar_korvel_dongle:flash_notice", { kind: "not_responding", drive: "F", percent: 40, seconds: 300 });
    await screenshot(page, "flash-guard-receiver-2-not-responding");
    assert.deepEqual(await layoutFaults(page, [...DEVICE_PAGE_PARTS, ".dongle-banner"]), [], "not responding");

    await backend("guitar_korvel_dongle:update_progress", 42);
    await host.close();
    host = undefined;
    await page.waitForFunction((lost) => document.querySelector(".flash-alert")?.textContent === lost, LOST_TEXT, { timeout: 15000 });
    await screenshot(page, "flash-guard-receiver-3-host-gone");
    assert.deepEqual(await layoutFaults(page, [...DEVICE_PAGE_PARTS, ".dongle-banner"]), [], "host gone");
  });
});
