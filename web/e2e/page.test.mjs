// The built page in Chromium against a stand-in host that speaks the browser
// host's HTTP contract: the build's output, the sizes that carry meaning, the
// page's calls, and a screenshot of every state (kept as artifacts).
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { after, before, describe, it } from "node:test";
import { WEB_DIR, WINDOW, box, buildPage, launchChromium, openPage, screenshot, startFakeHost, waitFor } from "./support.mjs";

// The page's own code with Preact and its signals; the help when things go
// wrong (time left, stopped progress, not detected, support details, forced
// colours) took it from 39.7 KB to 45.7 KB; the flash's guard (the close
// question, the flash's notices and retry, the watch on the browser host)
// to 52.5 KB.
const SCRIPT_LIMIT = 56 * 1024;

function listFiles(dir) {
  const files = [];
  const walk = (folder) => {
    for (const name of readdirSync(folder)) {
      const path = join(folder, name);
      if (statSync(path).isDirectory()) walk(path);
      else files.push(relative(dir, path));
    }
  };
  walk(dir);
  return files.sort();
}

let dist;
let browser;
before(async () => {
  dist = buildPage();
  browser = await launchChromium();
});
after(() => browser?.close());

describe("page build", () => {
  it("outputs the entry document, one script, one style sheet and the public files, nothing else", (t) => {
    const files = listFiles(dist);
    const script = files.filter((file) => file.startsWith("assets/") && file.endsWith(".js"));
    const sheet = files.filter((file) => file.startsWith("assets/") && file.endsWith(".css"));
    assert.equal(script.length, 1, `one script: ${files}`);
    assert.equal(sheet.length, 1, `one style sheet: ${files}`);
    assert.match(script[0], /^assets\/index-[\w-]{8}\.js$/);
    assert.match(sheet[0], /^assets\/index-[\w-]{8}\.css$/);
    const publicFiles = listFiles(join(WEB_DIR, "public"));
    assert.deepEqual(files, ["index.html", ...script, ...sheet, ...publicFiles].sort());

    const html = readFileSync(join(dist, "index.html"), "utf8");
    assert.match(html, /<html lang="en">/);
    assert.match(html, /<meta charset="UTF-8" \/>/);
    assert.match(html, /<link rel="icon"[^>]*href="\/favicon\.svg"/);
    assert.match(html, /content="width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no"/);
    assert.match(html, new RegExp(`<script type="module" crossorigin src="/${script[0]}"></script>`));
    assert.match(html, new RegExp(`<link rel="stylesheet" crossorigin href="/${sheet[0]}">`));
    assert.match(html, /<div id="root"><\/div>/);

    // Every file the script and the style sheet name is part of the build.
    const named = new Set(
      [script[0], sheet[0]].flatMap((file) => readFileSync(join(dist, file), "utf8").match(/\/(?:imgs|fonts)\/[\w./-]+\.(?:png|svg|ttf)/g) ?? []),
    );
    assert.ok(named.size >= 30, `found only ${named.size} file names`);
    for (const path of named) assert.ok(files.includes(path.slice(1)), `${path} is named by the page but not built`);

    const scriptBytes = statSync(join(dist, script[0])).size;
    const sheetBytes = statSync(join(dist, sheet[0])).size;
    const publicBytes = publicFiles.reduce((sum, file) => sum + statSync(join(dist, file)).size, 0);
    t.diagnostic(`script ${scriptBytes} B, style sheet ${sheetBytes} B, entry document ${html.length} B, public files ${publicBytes} B`);
    assert.ok(scriptBytes <= SCRIPT_LIMIT, `script ${scriptBytes} B exceeds ${SCRIPT_LIMIT} B`);
  });

  it("refuses a device family outside the table", () => {
    assert.throws(() => buildPage({ VITE_TOLK_FAMILY: "NX" }), /VITE_TOLK_FAMILY must be MP, XB or PS/);
  });

  it("serves the Xbox family and the given tutorial link when built for them", async () => {
    const xbox = await startFakeHost(buildPage({ VITE_TOLK_FAMILY: "XB", VITE_TUTORIAL_URL: "https://example.com/fret-guide" }));
    const page = await openPage(browser, xbox.url);
    try {
      assert.equal(await page.locator(".title-text").textContent(), "TOLK Guitar Controller Xbox Firmware Updater");
      assert.equal(await page.locator(".version").textContent(), "Firmware Version: v3.2.0");
      assert.equal(await page.locator('[data-device="body"] img').getAttribute("src"), "/imgs/btn/btn_platform_guitar_body_xb.png");
      await page.locator('[data-device="body"]').click();
      await page.waitForSelector('.device-page[data-platform="guitar_xbox"]');
      await page.evaluate(() => {}); // let the binding open
      await waitFor(() => xbox.commandNames().includes("guitar_xbox_monitor_start"));
      xbox.send("guitar_xbox:status", "UPDATED");
      await page.locator(".fret-neck-button").click();
      await page.locator(".tutorial").click();
      await waitFor(() => xbox.calls.some((call) => call.name === "shell.open"));
      assert.deepEqual(
        xbox.calls.filter((call) => call.kind === "window").map((call) => [call.name, call.args]),
        [["shell.open", { url: "https://example.com/fret-guide" }]],
      );
      assert.deepEqual(xbox.commandNames().filter((name) => name !== "rslog"), [
        "guitar_xbox_prepare_update",
        "guitar_xbox_monitor_start",
        "guitar_xbox_monitor_start",
      ]);
    } finally {
      await page.close();
      await xbox.close();
    }
  });
});

describe("page in Chromium", () => {
  let host;
  let page;
  before(async () => {
    host = await startFakeHost(dist);
    page = await openPage(browser, host.url);
  });
  after(async () => {
    await page?.close();
    await host?.close();
  });

  const status = () => page.locator(".status-label").textContent();
  const progressLabel = () => page.locator(".progress-label").textContent();
  const rightClickCancelled = () =>
    page.evaluate(() => {
      const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      return event.defaultPrevented;
    });
  /** Sends a backend event and waits until the page logged it and shows it. */
  const backend = async (name, payload, shown) => {
    const logged = host.calls.length;
    host.send(name, payload);
    await waitFor(() => host.calls.slice(logged).some((call) => call.name === "rslog"), `rslog of ${name}`);
    if (shown) await shown();
  };

  it("home page: preparation sent, frame and close button at their sizes", async () => {
    await waitFor(() => host.commandNames().includes("guitar_korvel_prepare_update"));
    assert.deepEqual(await box(page.locator(".title-bar")), { x: 0, y: 0, width: 800, height: 26, right: 800, bottom: 26 });
    assert.equal(await page.locator(".title-text").textContent(), "TOLK Guitar Controller Multi-platform Firmware Updater");
    assert.equal(await page.locator(".title-text").evaluate((el) => getComputedStyle(el).fontSize), "10px");
    const icon = await box(page.locator(".title-close img"));
    assert.deepEqual([icon.width, icon.height], [7, 8]);
    const closeArea = await box(page.locator(".title-close"));
    assert.deepEqual([closeArea.width, closeArea.height, closeArea.right], [27, 20, WINDOW.width - 12]);
    assert.equal(await page.locator(".version").textContent(), "Firmware Version: v3.3.0");
    assert.equal((await box(page.locator(".version"))).bottom, 50);
    const logo = await box(page.locator(".logo"));
    assert.deepEqual([logo.width, logo.height, logo.right, logo.bottom], [94, 33, 776, 78]);
    const close = await box(page.locator(".home-close"));
    assert.deepEqual([close.width, close.height, close.right, close.bottom], [117, 33, 776, 389]);
    const closeText = await box(page.locator(".home-close img"));
    assert.deepEqual([closeText.width, closeText.height], [76, 11]);
    for (const choice of await page.locator(".home-choice").all()) {
      const b = await box(choice);
      assert.deepEqual([b.width, b.height], [214, 207]);
    }
    assert.equal(await page.evaluate(() => document.fonts.check('12px "AnekBangla"')), true);
    assert.equal(await rightClickCancelled(), false, "the home page leaves right-clicks to the web view at first");
    await screenshot(page, "home");
  });

  it("title bar: pressing its own surface moves the window, a double click asks for maximize", async () => {
    const before = host.calls.length;
    await page.mouse.click(300, 13);
    await page.locator(".title-text").click();
    await page.mouse.dblclick(300, 13);
    await waitFor(() => host.calls.slice(before).filter((call) => call.kind === "window").length >= 3);
    assert.deepEqual(
      host.calls.slice(before).filter((call) => call.kind === "window").map((call) => call.name),
      ["window.start_dragging", "window.start_dragging", "window.toggle_maximize"],
    );
  });

  it("body page, not connected: instructions, red status, 0%, monitor started", async () => {
    await page.locator('[data-device="body"]').click();
    await page.waitForSelector(".body-instructions");
    await waitFor(() => host.commandNames().includes("guitar_korvel_monitor_start"));
    assert.equal(await status(), "NOT CONNECTED");
    assert.equal(await page.locator(".status-label").evaluate((el) => getComputedStyle(el).color), "rgb(223, 2, 2)");
    assert.equal(await progressLabel(), "0%");
    assert.match(await page.locator(".progress-label").evaluate((el) => getComputedStyle(el).fontFamily), /^"?AnekBangla-Bold"?, sans-serif$/);
    assert.equal(await page.locator(".device-page").evaluate((el) => getComputedStyle(el).userSelect), "none");
    assert.equal(await rightClickCancelled(), true);
    const track = await box(page.locator(".track"));
    assert.deepEqual([track.x, track.height], [11.5, 28]);
    const label = await box(page.locator(".progress-label"));
    assert.deepEqual([label.width, label.right], [70, 801.5]);
    assert.equal((await box(page.locator(".banner"))).width, 640);
    await screenshot(page, "body-1-not-connected");
  });

  it("body page, connected: green status and the Update button at its place", async () => {
    await backend("guitar_korvel:status", "CONNECTED", () => page.waitForSelector(".update-button"));
    assert.equal(await status(), "CONNECTED");
    assert.equal(await page.locator(".status-label").evaluate((el) => getComputedStyle(el).color), "rgb(68, 255, 0)");
    const update = await box(page.locator(".update-button img"));
    assert.deepEqual([update.width, update.height, WINDOW.width - update.right], [117, 33, 69]);
    const row = await box(page.locator(".control-bar"));
    assert.deepEqual([row.x, row.width], [-13, 826]);
    assert.ok(Math.abs(update.bottom - (row.y + row.height / 2 - 3)) < 0.05, `Update button bottom ${update.bottom}, row ${row.y}+${row.height}`);
    assert.ok(host.calls.some((call) => call.name === "rslog" && call.args.content === "got guitar_korvel:status CONNECTED"));
    await screenshot(page, "body-2-connected");
  });

  it("body page, updating: DO NOT DISCONNECT in the middle and the fill growing", async () => {
    await page.locator(".update-button").click();
    await waitFor(() => host.commandNames().includes("guitar_korvel_firmware_upgrade"));
    await backend("guitar_korvel:status", "UPDATING", () => page.waitForSelector('[data-mid="do_not_disconnect"]'));
    await backend("guitar_korvel:update_progress", 42, () => page.waitForFunction(() => document.querySelector(".progress-label").textContent === "42%"));
    assert.equal(await status(), "UPDATING");
    const text = await box(page.locator('[data-mid="do_not_disconnect"]'));
    assert.deepEqual([text.width, text.height, text.x + text.width / 2], [127, 11, 400]);
    assert.equal(await page.locator(".message").textContent(), "\u00a0");
    await page.waitForTimeout(700);
    const track = await box(page.locator(".track"));
    const fill = await box(page.locator(".fill"));
    assert.ok(Math.abs(fill.width - (track.width - 2) * 0.42) < 1, `fill ${fill.width} of ${track.width}`);
    await screenshot(page, "body-3-updating");
  });

  it("body page, updated: COMPLETE and the fret-neck button; unplugging keeps it", async () => {
    await backend("guitar_korvel:update_progress", 100);
    await backend("guitar_korvel:status", "UPDATED", () => page.waitForSelector(".fret-neck-button"));
    await backend("guitar_korvel:status", "NOT CONNECTED");
    assert.equal(await status(), "COMPLETE");
    const button = await box(page.locator(".fret-neck-button img"));
    assert.deepEqual([button.width, button.height, WINDOW.width - button.right], [196, 33, 69]);
    await screenshot(page, "body-4-updated");
  });

  it("body page, failed with the device gone: ERROR, failure text, recovery steps, no progress row", async () => {
    await backend("guitar_korvel:status", "FAILED_DEVICE_DISCONNECTED", () => page.waitForSelector('[data-mid="update_failed"]'));
    assert.equal(await status(), "ERROR");
    const text = await box(page.locator('[data-mid="update_failed"]'));
    const row = await box(page.locator(".control-bar"));
    assert.deepEqual([text.width, text.height, text.x + text.width / 2, text.y - row.y], [364, 11, 400, 30]);
    assert.equal(await page.locator(".progress").evaluate((el) => getComputedStyle(el).opacity), "0");
    assert.equal(await page.locator(".update-button").count(), 0);
    assert.match(await page.locator(".message").textContent(), /Turn off the guitar controller/);
    await screenshot(page, "body-5-failed-disconnected");
  });

  it("body page, failed with the device plugged in: Update offered to try again", async () => {
    await backend("guitar_korvel:status", "FAILED_DEVICE_CONNECTED", () => page.waitForSelector(".update-button"));
    assert.equal(await status(), "ERROR");
    await screenshot(page, "body-6-failed-connected");
  });

  it("body page, unknown state: Unknown in the base colour, progress shown", async () => {
    await backend("guitar_korvel:status", "REBOOTING", () => page.waitForFunction(() => document.querySelector(".status-label").textContent === "Unknown"));
    assert.equal(await page.locator(".status-label").evaluate((el) => getComputedStyle(el).color), "rgb(255, 255, 255)");
    assert.equal(await page.locator(".progress").evaluate((el) => getComputedStyle(el).opacity), "1");
    assert.equal(await progressLabel(), "100%");
    await screenshot(page, "body-7-unknown");
  });

  it("fret-neck page and on to the receiver page", async () => {
    await backend("guitar_korvel:status", "UPDATED", () => page.waitForSelector(".fret-neck-button"));
    const starts = host.commandNames().filter((name) => name === "guitar_korvel_monitor_start").length;
    await page.locator(".fret-neck-button").click();
    await page.waitForSelector(".fret-page");
    await waitFor(() => host.commandNames().filter((name) => name === "guitar_korvel_monitor_start").length === starts + 1);
    const tile = await box(page.locator(".tutorial img"));
    assert.deepEqual([tile.width, tile.height], [108, 80]);
    await screenshot(page, "fret-neck");
    await page.getByText("Continue to Dongle update").click();
    await page.waitForSelector(".dongle-instructions");
    await waitFor(() => host.commandNames().includes("guitar_korvel_dongle_monitor_start"));
    assert.equal(await status(), "NOT CONNECTED");
    assert.equal(await progressLabel(), "0%");
    await screenshot(page, "receiver-1-not-connected");
    await backend("guitar_korvel_dongle:status", "UPDATED", () => page.waitForSelector(".receiver-actions"));
    const actions = await box(page.locator(".receiver-actions"));
    assert.equal(WINDOW.width - actions.right, 23);
    await screenshot(page, "receiver-2-updated");
    const prepares = host.commandNames().filter((name) => name === "guitar_korvel_prepare_update").length;
    await page.getByText("Return to Homepage").click();
    await page.waitForSelector(".home");
    await waitFor(() => host.commandNames().filter((name) => name === "guitar_korvel_prepare_update").length === prepares + 1);
    assert.equal(host.commandNames().some((name) => name.endsWith("_monitor_stop")), false);
  });
});
