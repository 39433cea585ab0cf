// The Windows window program run for real: tolk-updater.exe under Wine with
// the WebView2 runtime stand-in as its WebView2Loader.dll, the web view a
// page of a headless Chromium on loopback. Playwright attaches to the same
// Chromium to press, type and take screenshots as a person would; jlsim.exe
// plugs simulated devices on Wine drives. The stand-in's record tells what
// the program chose and on which thread it called. wine_drive.exe makes a
// drive arrive while the program runs (Wine's mount manager).
//
// Started by wine_webview2_test.sh, which sets the TOLK_* variables below.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, extname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { CHROMIUM_TEST_FLAGS } from "../support/chromium_flags.mjs";
import { PAGE_CONTENT_TYPES } from "../support/page_content_types.mjs";

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const { chromium } = createRequire(join(REPO, "web/package.json"))("playwright-core");

const setting = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this through wine_webview2_test.sh`);
  return value;
};
const WINE_RUN = setting("TOLK_WINE_RUN");
const PREFIX = setting("TOLK_WINE_PREFIX");
const JLSIM = setting("TOLK_JLSIM");
const APP = setting("TOLK_APP_DIR");
const WORK = setting("TOLK_WORK");
const PAGE_DIST = setting("TOLK_PAGE_DIST");
const ARTIFACTS = setting("TOLK_ARTIFACTS");
const [BODY_DRIVE, RECEIVER_DRIVE] = setting("TOLK_DRIVES").split(" ");
// A letter with no drive yet, and the folder that becomes that drive when it arrives.
const WINE_DRIVE = setting("TOLK_WINE_DRIVE");
const [ARRIVING_DRIVE, ARRIVING_FOLDER] = setting("TOLK_ARRIVING_DRIVE").split(" ");
// Minimises and restores the program's window as the taskbar does (window_command.c).
const WINDOW_COMMAND = setting("TOLK_WINDOW_COMMAND");

const ORIGIN = "https://tolk.localhost";
const STATE_TIMEOUT = 30000;
// PROCESS_FAILED_KIND, the HRESULTs creation fails with, and the types the
// asset table gives each kind of file.
const BROWSER_PROCESS_EXITED = 0;
const RENDER_PROCESS_EXITED = 1;
const E_FAIL = 0x80004005;
// COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC: the page's element that had the focus gets it back.
const FOCUS_PROGRAMMATIC = 0;
const INVALID_STATE = 0x8007139f; // HRESULT_FROM_WIN32(ERROR_INVALID_STATE)

// What the page window waits for at most before it shows a page that is
// not ready (shell/page_ready.hpp), and the page's background.
const SHOW_ANYWAY_MS = 3000;
const PAGE_BACKDROP = [255, 12, 12, 12]; // #0c0c0c, opaque

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
async function until(what, condition, timeout = STATE_TIMEOUT) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await sleep(100);
  }
}
const windowsPath = (path) => "Z:" + path.replaceAll("/", "\\");

/** A headless Chromium with DevTools on loopback only, and Playwright attached to it. */
async function startChromium() {
  const profile = mkdtempSync(join(WORK, "chromium-"));
  const child = spawn(
    process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    [
      "--headless=new",
      "--remote-debugging-address=127.0.0.1",
      "--remote-debugging-port=0",
      `--user-data-dir=${profile}`,
      ...CHROMIUM_TEST_FLAGS,
      "about:blank",
    ],
    { stdio: ["ignore", "ignore", "ignore"] },
  );
  const portFile = join(profile, "DevToolsActivePort");
  const [port, path] = await until(
    "Chromium's DevTools port",
    () => {
      const lines = existsSync(portFile) ? readFileSync(portFile, "utf8").split("\n") : [];
      return lines.length >= 2 && lines[1] ? lines : null;
    },
    20000,
  );
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  return {
    browser,
    endpoint: `ws://127.0.0.1:${port}${path}`,
    async close() {
      await browser.close().catch(() => {});
      child.kill("SIGKILL");
    },
  };
}

/**
 * Starts tolk-updater.exe with the stand-in told by `control` (README.md in
 * webview2_runtime/): { child, exited, record(), output(), processFailed(kind) }.
 */
function startProgram(chrome, control = {}) {
  const folder = mkdtempSync(join(WORK, "standin-"));
  writeFileSync(join(folder, "control.json"), JSON.stringify({ devtools: chrome.endpoint, ...control }));
  const child = spawn(WINE_RUN, [PREFIX, join(APP, "tolk-updater.exe")], {
    env: { ...process.env, NO_COLOR: "1", TOLK_WEBVIEW2_STANDIN: windowsPath(folder) },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  const exited = once(child, "exit").then(([code, signal]) => ({ code, signal }));
  return {
    child,
    exited,
    output: () => output.replaceAll("\r", ""),
    record() {
      try {
        return JSON.parse(readFileSync(join(folder, "record.json"), "utf8"));
      } catch {
        return {};
      }
    },
    processFailed(kind, more = {}) {
      const request = join(folder, "process-failed.json.new");
      writeFileSync(request, JSON.stringify({ kind, ...more }));
      renameSync(request, join(folder, "process-failed.json"));
    },
  };
}

function stopProgram(program) {
  if (program && program.child.exitCode === null && program.child.signalCode === null) program.child.kill("SIGKILL");
}

/** The program's page among Chromium's pages (a first Wine start on a busy machine is slow). */
async function programPage(chrome, program) {
  try {
    return await until(
      "the program's page in Chromium",
      () =>
        chrome.browser
          .contexts()
          .flatMap((context) => context.pages())
          .find((page) => page.url().startsWith(ORIGIN)),
      120000,
    );
  } catch (error) {
    error.message += `\nprogram output:\n${program.output()}\nstand-in record:\n${JSON.stringify(program.record())}`;
    throw error;
  }
}

function jlsim(...args) {
  const result = spawnSync(WINE_RUN, [PREFIX, JLSIM, ...args], { encoding: "utf8" });
  assert.equal(result.status, 0, `jlsim ${args.join(" ")}: ${result.stdout}${result.stderr}`);
}

async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `windows-webview2-${name}.png`) });
}

const statusIs = (page, text) =>
  page.waitForFunction((expected) => document.querySelector(".status-label")?.textContent === expected, text, {
    timeout: STATE_TIMEOUT,
  });

/** Sends one raw bridge message from the page and resolves with its answer (or "no answer" after 10 s). */
const bridge = (page, message) =>
  page.evaluate(
    (sent) =>
      new Promise((answered) => {
        setTimeout(() => answered("no answer"), 10000);
        const listener = (event) => {
          if (event.data?.kind === "answer" && event.data.id === sent.id) {
            window.chrome.webview.removeEventListener("message", listener);
            answered(event.data);
          }
        };
        window.chrome.webview.addEventListener("message", listener);
        window.__TOLK_NATIVE__.send(JSON.stringify(sent));
      }),
    message,
  );

/** Every file of the packed page: [path under the origin, its bytes]. */
function pageFiles(dir = PAGE_DIST) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return pageFiles(path);
    return [["/" + relative(PAGE_DIST, path).split("\\").join("/"), readFileSync(path)]];
  });
}

/**
 * The record once the program's page has started to load and its window has
 * been shown: { record, shownAt } (the stand-in's clock).
 */
async function windowShown(program, timeout = 120000) {
  const record = await until(
    "the program's page loading and its window shown",
    () => {
      const now = program.record();
      return now.navigations?.length && now.parent_visible?.some((change) => change.visible) ? now : null;
    },
    timeout,
  );
  return { record, shownAt: record.parent_visible.find((change) => change.visible).at_ms };
}

/** A screenshot of the whole X screen (the Wine window as a person sees it); its centre pixel as [r, g, b]. */
function screenCentre(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const path = join(ARTIFACTS, `windows-webview2-${name}.png`);
  spawnSync("import", ["-window", "root", path]);
  const pixel = spawnSync("convert", [path, "-gravity", "center", "-crop", "1x1+0+0", "-depth", "8", "txt:-"], {
    encoding: "utf8",
  }).stdout.match(/\((\d+),(\d+),(\d+)/);
  return pixel ? pixel.slice(1, 4).map(Number) : null;
}

/** Whether a screenshot is one colour, or near it (a web view that draws nothing). */
function nearlyUniform(path) {
  const deviation = spawnSync("convert", [path, "-colorspace", "gray", "-format", "%[fx:standard_deviation]", "info:"], {
    encoding: "utf8",
  }).stdout;
  assert.match(deviation, /^[\d.e-]+$/, `no deviation for ${path}`);
  return Number(deviation) < 0.01;
}

/** The X window of the program's page window (its title is the program's name). */
function programWindow() {
  const found = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^tolk-updater$"], { encoding: "utf8" });
  return found.stdout.trim().split("\n")[0];
}

/**
 * Presses `keys` on the X keyboard as a person would (into whichever window
 * has the focus) and resolves with the keys the page heard (keydown, in order),
 * waiting up to 3 s for them.
 */
async function keysHeardByThePage(page, keys) {
  await page.evaluate(() => {
    window.__heardKeys = [];
    if (!window.__listening) addEventListener("keydown", (event) => window.__heardKeys.push(event.key), true);
    window.__listening = true;
  });
  for (const key of keys) {
    spawnSync("xdotool", ["key", key]);
    // Nothing on the page may be pressed: the test only listens.
    await sleep(200);
    await page.evaluate(() => document.activeElement?.blur());
  }
  const deadline = Date.now() + 3000;
  let heard = [];
  while (Date.now() < deadline && heard.length < keys.length) {
    heard = await page.evaluate(() => window.__heardKeys);
    await sleep(100);
  }
  return heard;
}

/** Calls of the record made from another thread than the UI thread. */
function offThreadCalls(record) {
  return Object.entries(record.calls ?? {})
    .filter(([, count]) => count.other)
    .map(([name, count]) => `${name} x${count.other}`);
}

describe("the window program with the WebView2 stand-in", () => {
  let chrome;
  let program;
  let page;
  // The page's font comes slowly: the window waits for it.
  const FONT_HELD_MS = 1500;
  // A first launch as on real Windows (README.md of webview2_runtime/): the
  // web view is made in a window never shown yet (hidden until then, blank
  // after unless woken), and the runtime acknowledges the page's scripts late.
  const SCRIPTS_LATE_MS = 800;
  let shown;
  before(async () => {
    chrome = await startChromium();
    program = startProgram(chrome, {
      hold: { context: "FONT", ms: FONT_HELD_MS },
      hidden_parent: true,
      scripts_acknowledged_after_ms: SCRIPTS_LATE_MS,
    });
    page = await programPage(chrome, program);
    shown = await windowShown(program);
    // What a person sees the moment the window appears (Wine has painted it by then).
    await sleep(300);
    shown.screenCentre = screenCentre("0-window-appears");
    shown.page = await page.evaluate(() => ({
      fonts: document.fonts.status,
      text: document.fonts.check('12px "AnekBangla"'),
      pictures: Array.from(document.images, (image) => image.complete && image.naturalWidth > 0),
      visibility: document.visibilityState,
    }));
    await screenshot(page, "0-page-when-the-window-appears");
    shown.blank = nearlyUniform(join(ARTIFACTS, "windows-webview2-0-page-when-the-window-appears.png"));
    // A click on the title bar at once: the page hears it.
    shown.clicked = await page
      .evaluate(() => {
        const bar = document.querySelector(".title-bar");
        if (!bar) return null;
        window.__barClicked = false;
        bar.addEventListener("mousedown", () => (window.__barClicked = true), { once: true });
        const box = bar.getBoundingClientRect();
        return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
      })
      .then(async (point) => {
        if (!point) return false;
        await page.mouse.click(point.x, point.y);
        return page.evaluate(() => window.__barClicked);
      });
    await page.waitForSelector(".title-bar", { timeout: STATE_TIMEOUT });
    await page.evaluate(() => document.fonts.ready);
  });
  after(async () => {
    stopProgram(program);
    await chrome?.close();
  });

  it("keeps its window hidden while the page loads and shows it once the page's fonts and pictures are in", async (t) => {
    const { shownAt } = shown;
    const record = await until("the page's navigation completed", () => {
      const now = program.record();
      return now.navigations_completed?.length ? now : null;
    });
    const started = record.navigations[0].at_ms;
    const loaded = record.navigations_completed[0];
    const { blank, clicked, page: seen } = shown;
    t.diagnostic(`when the window appeared: ${JSON.stringify({ blank, clicked, visibility: seen.visibility })}`);
    assert.equal(loaded.success, true);
    // Hidden while the page loaded: the readiness follows the same load
    // event that completes the navigation, so the stand-in (which looks at
    // the window every 100 ms) may see either first, but not much earlier.
    assert.ok(shownAt >= loaded.at_ms - 150, `shown at ${shownAt} ms, the navigation completed at ${loaded.at_ms} ms`);
    const font = (record.held ?? []).find((held) => held.uri.endsWith(".ttf"));
    assert.ok(font, `the font was not held: ${JSON.stringify(record.held)}`);
    t.diagnostic(
      `navigation started ${started} ms, completed ${loaded.at_ms} ms, font came ${font.released_at_ms} ms, ` +
        `window shown ${shownAt} ms (stand-in clock, 100 ms steps)`,
    );
    assert.ok(shownAt >= font.released_at_ms, `shown at ${shownAt} ms, before the font came at ${font.released_at_ms} ms`);
    // Shown because the page said it was ready, not because time ran out
    // (the page was hidden while it loaded: image.decode() would have waited).
    assert.doesNotMatch(program.output(), /shown all the same/);
    assert.ok(shownAt - started < SHOW_ANYWAY_MS, `shown ${shownAt - started} ms after the navigation started`);
    // The finished page when the window appeared: its words in their font, every picture drawn.
    assert.equal(shown.page.fonts, "loaded");
    assert.equal(shown.page.text, true);
    assert.ok(shown.page.pictures.length > 0 && shown.page.pictures.every(Boolean), JSON.stringify(shown.page.pictures));
    // ... and drawn, not blank, and answering the mouse at once.
    t.diagnostic(`drawing: ${JSON.stringify(record.drawing)}`);
    assert.equal(shown.page.visibility, "visible");
    assert.equal(shown.blank, false, "the web view was blank when the window appeared");
    assert.equal(shown.clicked, true, "a click on the page right after the window appeared did not reach it");
    // The page was opened only once both scripts were in place.
    assert.equal(record.scripts_acknowledged?.length, 2, JSON.stringify(record.scripts_acknowledged));
    assert.ok(
      started >= Math.max(...record.scripts_acknowledged),
      `navigated at ${started} ms, before the scripts were acknowledged at ${record.scripts_acknowledged}`,
    );
    // The web view and the window took the page's backdrop before the window appeared.
    assert.deepEqual(record.default_background_colors?.[0], { argb: PAGE_BACKDROP, parent_visible: false });
    assert.deepEqual(shown.screenCentre, PAGE_BACKDROP.slice(1), "the window's own backdrop on the screen");
  });

  it("takes Tab and Enter into the page when the window appears and after it is activated again", async (t) => {
    const programX = programWindow();
    assert.ok(programX, "the program's X window");
    // The window appeared with the keyboard focus: keys go to the page. (No
    // window manager runs here: the X server is told where the keyboard goes.)
    spawnSync("xdotool", ["windowfocus", "--sync", programX]);
    const first = await keysHeardByThePage(page, ["Tab", "Return"]);
    t.diagnostic(`focus: ${JSON.stringify(program.record().focus)}`);
    assert.deepEqual(first, ["Tab", "Enter"], "keys pressed after the window appeared");
    // Another program's window takes the foreground; when it closes, Windows
    // activates the program's window again (as after Alt+Tab), and gives
    // the focus to the window itself.
    const other = spawn(WINE_RUN, [PREFIX, "notepad"], { stdio: "ignore" });
    try {
      await until("the program losing the focus", () => program.record().focus?.at(-1)?.holder === "none", 60000);
      spawnSync(WINE_RUN, [PREFIX, "taskkill", "/im", "notepad.exe"], { encoding: "utf8" });
      await until("the program's window active again", () => program.record().focus?.at(-1)?.holder !== "none", 20000);
      spawnSync("xdotool", ["windowfocus", "--sync", programX]);
      const again = await keysHeardByThePage(page, ["Tab", "Return"]);
      t.diagnostic(`focus: ${JSON.stringify(program.record().focus)}`);
      screenCentre("0c-window-after-refocus");
      await screenshot(page, "0c-page-after-refocus");
      assert.deepEqual(again, ["Tab", "Enter"], "keys pressed after the window was activated again");
      assert.equal(program.record().focus.at(-1).holder, "web_view");
    } finally {
      other.kill("SIGKILL");
    }
  });

  it("gives the focus back to the page's element after Alt+Tab and after a minimise and restore", async (t) => {
    const programX = programWindow();
    assert.ok(programX, "the program's X window");
    spawnSync("xdotool", ["windowfocus", "--sync", programX]);
    // An element of the page has the focus (as after a Tab or a click).
    const element = await page.evaluate(() => {
      document.querySelector("button").focus();
      return window.__tolkStandInFocus.describe();
    });
    assert.notEqual(element, "none");
    // The MoveFocus calls from the `count`th on.
    const movesSince = (count) => (program.record().move_focus ?? []).slice(count);
    const movesSoFar = () => program.record().move_focus?.length ?? 0;
    const pageFocus = () => page.evaluate(() => window.__tolkStandInFocus.describe());

    // Alt+Tab: another program's window takes the foreground, then the
    // program's window is activated again.
    const other = spawn(WINE_RUN, [PREFIX, "notepad"], { stdio: "ignore" });
    let leftAt;
    try {
      await until("the program losing the focus", () => program.record().focus?.at(-1)?.holder === "none", 60000);
      leftAt = movesSoFar();
      await until("the page losing the focus while another window has it", async () => (await pageFocus()) === "none", 10000);
      spawnSync(WINE_RUN, [PREFIX, "taskkill", "/im", "notepad.exe"], { encoding: "utf8" });
      await until("the program's window active again", () => program.record().focus?.at(-1)?.holder !== "none", 20000);
    } finally {
      other.kill("SIGKILL");
    }
    const back = await until("the page's element focused again", async () =>
      (await pageFocus()) === element ? movesSince(leftAt) : null,
    );
    t.diagnostic(`after Alt+Tab: ${JSON.stringify(back)}`);
    screenCentre("0d-window-after-alt-tab");
    await screenshot(page, "0d-page-after-alt-tab");
    assert.ok(back.some((move) => move.reason === FOCUS_PROGRAMMATIC && move.element === element), JSON.stringify(back));
    assert.equal(program.record().focus.at(-1).holder, "web_view");

    // Minimised and restored from the taskbar.
    const windowCommand = (command) => {
      const result = spawnSync(WINE_RUN, [PREFIX, WINDOW_COMMAND, command], { encoding: "utf8" });
      assert.equal(result.status, 0, `window_command ${command}: ${result.stdout}${result.stderr}`);
    };
    windowCommand("minimize");
    await until("the web view hidden with the minimised window", () => program.record().visible === false, 20000);
    const minimisedAt = movesSoFar();
    await until("the page losing the focus while minimised", async () => (await pageFocus()) === "none", 10000);
    windowCommand("restore");
    await until("the web view shown again", () => program.record().visible === true, 20000);
    const restored = await until(
      "the page's element focused again after the restore",
      async () => {
        const moves = movesSince(minimisedAt);
        return (await pageFocus()) === element && moves.some((move) => move.element === element) ? moves : null;
      },
      20000,
    ).catch((error) => {
      error.message += `\nmoves: ${JSON.stringify(movesSince(minimisedAt))}, focus: ${JSON.stringify(program.record().focus)}`;
      throw error;
    });
    t.diagnostic(`after the restore: ${JSON.stringify(restored)}`);
    screenCentre("0e-window-after-restore");
    await screenshot(page, "0e-page-after-restore");
    const last = restored.at(-1);
    assert.deepEqual([last.reason, last.element], [FOCUS_PROGRAMMATIC, element], JSON.stringify(restored));
    assert.equal(program.record().focus.at(-1).holder, "web_view");
    const heard = await keysHeardByThePage(page, ["Tab"]);
    assert.deepEqual(heard, ["Tab"], "a key pressed after the restore");
  });

  it("a second start brings the first window to the front and ends with status 0", async (t) => {
    const windowCommand = (command) =>
      assert.equal(spawnSync(WINE_RUN, [PREFIX, WINDOW_COMMAND, command], { encoding: "utf8" }).status, 0);
    windowCommand("minimize");
    await until("the first window minimised", () => program.record().visible === false, 20000);
    const before = program.record().move_focus?.length ?? 0;
    const second = startProgram(chrome);
    const ended = await Promise.race([second.exited, sleep(60000).then(() => null)]);
    stopProgram(second);
    t.diagnostic(`second start: ${second.output()}`);
    assert.deepEqual(ended, { code: 0, signal: null }, second.output());
    assert.match(second.output(), /runs already in this session: its window was brought to the front/);
    assert.equal(second.record().environment_requests, undefined, "the second copy started a web view");
    // The first window came back to the front, the page's focus in it.
    await until("the first window restored", () => program.record().visible === true, 20000);
    await until("the first window active", () => program.record().focus?.at(-1)?.holder === "web_view", 20000);
    const moves = (program.record().move_focus ?? []).slice(before);
    assert.ok(moves.some((move) => move.reason === FOCUS_PROGRAMMATIC && move.element !== "minimised"), JSON.stringify(moves));
    const windows = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^tolk-updater$"], { encoding: "utf8" });
    assert.equal(windows.stdout.trim().split("\n").filter(Boolean).length, 1, "one window of the program");
    screenCentre("0f-window-after-second-start");
  });

  it("opens the page through the program's handler, with the bridge before the page's scripts", async () => {
    const bridgeReady = await page.evaluate(() => ({
      webview: typeof window.chrome?.webview?.postMessage,
      native: typeof window.__TOLK_NATIVE__?.send,
      viewport: [window.innerWidth, window.innerHeight],
    }));
    assert.deepEqual(bridgeReady, { webview: "function", native: "function", viewport: [800, 405] });
    const record = await until("the record of the opened page", () => {
      const now = program.record();
      return now.resources?.length >= 3 ? now : null;
    });
    assert.deepEqual(record.filters, [{ uri: `${ORIGIN}/*`, context: 0 }]);
    assert.equal(record.scripts.length, 2);
    assert.match(record.scripts[0], /__TOLK_NATIVE__/);
    assert.match(record.scripts[1], /tolk:page-ready:/);
    // Wine's token counts as elevated: the elevated copy's folder.
    assert.match(record.user_data_folder, /\\AppData\\Local\\com\.tolk\.ui\\elevated$/);
    assert.deepEqual({ ...record.navigations[0], at_ms: 0 }, { uri: `${ORIGIN}/`, id: 1, cancelled: false, at_ms: 0 });
    assert.deepEqual(record.bounds, [0, 0, 800, 405]);
    assert.equal(record.visible, true);
    // The lock-down settings of a build without developer tools.
    assert.deepEqual(record.settings, {
      AreBrowserAcceleratorKeysEnabled: false,
      AreDefaultContextMenusEnabled: false,
      AreDefaultScriptDialogsEnabled: false,
      AreDevToolsEnabled: false,
      AreHostObjectsAllowed: false,
      IsBuiltInErrorPageEnabled: true,
      IsGeneralAutofillEnabled: false,
      IsPasswordAutosaveEnabled: false,
      IsPinchZoomEnabled: false,
      IsReputationCheckingRequired: false,
      IsScriptEnabled: true,
      IsStatusBarEnabled: false,
      IsSwipeNavigationEnabled: false,
      IsWebMessageEnabled: true,
      IsZoomControlEnabled: false,
    });
    assert.deepEqual(record.not_modelled ?? [], [], "the program called only what the stand-in models");
    await screenshot(page, "0-opened");
  });

  it("updates the guitar body by mouse and the receiver by keyboard", async () => {
    await screenshot(page, "1-home");
    await page.locator('[data-device="body"]').click();
    await statusIs(page, "NOT CONNECTED");
    await screenshot(page, "2-body-not-connected");

    jlsim("plug", BODY_DRIVE, "body", "--duration-ms", "3000");
    await statusIs(page, "CONNECTED");
    await screenshot(page, "3-body-connected");

    await page.locator(".update-button").click();
    await statusIs(page, "UPDATING");
    await page.waitForFunction(() => parseFloat(document.querySelector(".progress-label").textContent) >= 30, null, {
      timeout: STATE_TIMEOUT,
    });
    await screenshot(page, "4-body-updating");
    await statusIs(page, "COMPLETE");
    assert.equal(await page.locator(".progress-label").textContent(), "100%");
    await page.locator(".fret-neck-button").waitFor();
    await page.waitForTimeout(1000); // the fill's transition to its end
    await screenshot(page, "5-body-updated");

    // From here on the keyboard alone: Tab to a control, Enter to press it.
    const press = async (control) => {
      const focused = () => control.evaluate((element) => element === document.activeElement);
      for (let i = 0; i < 20 && !(await focused()); i++) await page.keyboard.press("Tab");
      assert.ok(await focused(), "Tab never reached the control");
      await page.keyboard.press("Enter");
    };
    await press(page.locator(".fret-neck-button"));
    await page.locator(".fret-page").waitFor();
    await screenshot(page, "6-fret-neck");
    await press(page.getByRole("button", { name: "Continue to Dongle update" }));
    await page.locator(".dongle-instructions").waitFor();
    await statusIs(page, "NOT CONNECTED");

    jlsim("plug", RECEIVER_DRIVE, "receiver", "--duration-ms", "1500");
    await statusIs(page, "CONNECTED");
    await screenshot(page, "7-receiver-connected");
    await press(page.locator(".update-button"));
    await statusIs(page, "COMPLETE");
    assert.equal(await page.locator(".progress-label").textContent(), "100%");
    await page.waitForTimeout(1000);
    await screenshot(page, "8-receiver-updated");

    await press(page.getByRole("button", { name: "Return to Homepage" }));
    await page.locator(".home").waitFor();
    jlsim("unplug", BODY_DRIVE);
    jlsim("unplug", RECEIVER_DRIVE);
  });

  it("serves the 35 files of the page through the program's handler, byte for byte with their types", async () => {
    const files = pageFiles();
    assert.equal(files.length, 35);
    for (const [path, bytes] of files) {
      const served = await page.evaluate(async (url) => {
        const response = await fetch(url, { cache: "no-store" });
        const body = new Uint8Array(await response.arrayBuffer());
        let text = "";
        for (let i = 0; i < body.length; i += 0x8000) text += String.fromCharCode(...body.subarray(i, i + 0x8000));
        return { status: response.status, type: response.headers.get("content-type"), base64: btoa(text) };
      }, path);
      assert.equal(served.status, 200, path);
      assert.equal(served.type, PAGE_CONTENT_TYPES[extname(path)], path);
      assert.ok(Buffer.from(served.base64, "base64").equals(bytes), `${path}: the bytes differ`);
    }
    // A path with no file of its own gets the entry document, typed by the
    // path asked for.
    const entry = files.find(([path]) => path === "/index.html")[1].toString("utf8");
    for (const [path, type] of [["/nothing", "text/html"], ["/no/such/style.css", "text/css"]]) {
      const served = await page.evaluate(async (url) => {
        const response = await fetch(url, { cache: "no-store" });
        return { status: response.status, type: response.headers.get("content-type"), body: await response.text() };
      }, path);
      assert.deepEqual(served, { status: 200, type, body: entry }, path);
    }
    // Each of them went through the program's WebResourceRequested handler.
    await until("every file in the stand-in's record", () => {
      const answered = new Set((program.record().resources ?? []).map((resource) => resource.uri));
      return files.every(([path]) => answered.has(ORIGIN + path));
    });
  });

  it("answers commands and window operations through the bridge, failures with their texts", async () => {
    const cases = [
      [{ kind: "window", name: "app.name" }, { ok: true, value: "tolk-updater" }],
      [{ kind: "window", name: "window.title" }, { ok: true, value: "tolk-updater" }],
      [{ kind: "window", name: "window.is_resizable" }, { ok: true, value: false }],
      [{ kind: "window", name: "window.set_title", args: { title: "x" } }, { ok: false, value: "window operation window.set_title is not allowed" }],
      [{ kind: "window", name: "shell.open", args: { url: "javascript:alert(1)" } }, { ok: false, value: "shell.open refused the link javascript:alert(1)" }],
      [{ kind: "invoke", name: "no_such_command" }, { ok: false, value: "command no_such_command not found" }],
      [{ kind: "shout", name: "x" }, { ok: false, value: "unknown message kind `shout`" }],
      [{ kind: "emit", name: "bad name!" }, { ok: false }],
    ];
    let id = 900000;
    for (const [message, expected] of cases) {
      const answer = await bridge(page, { id: ++id, ...message });
      const { kind, id: answeredId, ok, value } = answer;
      assert.deepEqual({ kind, id: answeredId, ok }, { kind: "answer", id, ok: expected.ok }, JSON.stringify(message));
      if ("value" in expected) assert.deepEqual(value, expected.value, JSON.stringify(message));
    }
    const size = await bridge(page, { id: ++id, kind: "window", name: "window.inner_size" });
    assert.deepEqual(size.value, { width: 800, height: 405 });
  });

  it("delivers 10,000 events of a burst in order, every WebView2 call on the UI thread", async () => {
    const received = await page.evaluate(
      (count) =>
        new Promise((done) => {
          const events = [];
          let answers = 0;
          setTimeout(() => done(events), 60000); // what came by then
          const listener = (event) => {
            const message = event.data;
            if (message?.kind === "event" && message.name === "burst/progress") events.push(message.payload);
            if (message?.kind === "answer" && message.id > 2000000) answers += message.ok ? 1 : 0;
            if (events.length === count && answers === count) {
              window.chrome.webview.removeEventListener("message", listener);
              done(events);
            }
          };
          window.chrome.webview.addEventListener("message", listener);
          for (let i = 0; i < count; i++) {
            window.__TOLK_NATIVE__.send(JSON.stringify({ id: 2000001 + i, kind: "emit", name: "burst/progress", args: i }));
          }
        }),
      10000,
    );
    assert.equal(received.length, 10000);
    const outOfOrder = received.findIndex((value, index) => value !== index);
    assert.equal(outOfOrder, -1, `event ${outOfOrder} came as ${received[outOfOrder]}`);
    const record = await until("the burst in the record", () => {
      const now = program.record();
      return now.calls?.["ICoreWebView2::PostWebMessageAsJson"]?.ui >= 20000 ? now : null;
    });
    assert.deepEqual(offThreadCalls(record), []);
    assert.deepEqual(record.wrong_thread ?? [], []);
  });

  it("ignores a message from another origin, cancels a navigation away and refuses a new window", async () => {
    // A new window: refused, no page of it stays.
    await page.evaluate(() => window.open("https://elsewhere.example/popup", "_blank"));
    await until("the refused window in the record", () =>
      program.record().new_windows?.some((w) => w.uri === "https://elsewhere.example/popup" && w.handled),
    );
    await until("the popup gone", () =>
      !chrome.browser.contexts().flatMap((c) => c.pages()).some((p) => p.url().includes("elsewhere.example")),
    );

    // A navigation away: cancelled, the page stays.
    await page.evaluate(() => {
      location.href = "https://elsewhere.example/away";
    });
    await until("the cancelled navigation in the record", () =>
      program.record().navigations?.some((n) => n.uri === "https://elsewhere.example/away" && n.cancelled),
    );
    await sleep(500);
    assert.equal(page.url(), `${ORIGIN}/`);
    assert.equal(await page.locator(".home").count(), 1);

    // A document of another origin (opened by the browser, which the
    // program cannot refuse here) gets no answer from the program.
    const before = program.record().messages_received;
    await page.goto("data:text/html,<title>elsewhere</title>");
    const unanswered = await page.evaluate(
      () =>
        new Promise((done) => {
          let answered = false;
          window.chrome.webview.addEventListener("message", () => (answered = true));
          window.__TOLK_NATIVE__.send(JSON.stringify({ id: 3000001, kind: "window", name: "app.name" }));
          setTimeout(() => done(!answered), 2000);
        }),
    );
    assert.ok(unanswered, "a page of another origin got an answer");
    await until("the foreign message in the record", () => program.record().messages_received > before);
    assert.match(program.output(), /dropped a bridge message from a page outside the program's origin/);
    assert.match(program.output(), /refused a navigation away from the page: https:\/\/elsewhere\.example\/away/);
    assert.match(program.output(), /refused a new window: https:\/\/elsewhere\.example\/popup/);

    // Back on the program's page, the bridge answers again.
    await page.goto(`${ORIGIN}/`);
    await page.waitForSelector(".title-bar");
    assert.deepEqual((await bridge(page, { id: 3000002, kind: "window", name: "app.name" })).value, "tolk-updater");
  });

  it("hands ProcessFailed to the program's handler, and the program keeps running", async () => {
    program.processFailed(RENDER_PROCESS_EXITED);
    await until("the handler reading the failure's kind", () => {
      const record = program.record();
      return (
        record.process_failures?.includes(RENDER_PROCESS_EXITED) &&
        record.calls?.["ICoreWebView2ProcessFailedEventArgs2::get_ProcessFailedKind"]?.ui >= 1
      );
    });
    assert.equal(program.child.exitCode, null, "the program is still running");
  });

  it("comes back from both process failures during a flash, the update going on to its end", async () => {
    const progress = (shown) => shown.evaluate(() => parseFloat(document.querySelector(".progress-label").textContent));
    // The device page of a fresh page: its monitor start tells it that the
    // flash runs (UPDATING), and the running update's progress events reach it.
    const progressGoesOn = async (shown, from) => {
      await shown.locator('[data-device="body"]').click();
      await shown.waitForFunction(
        (last) => parseFloat(document.querySelector(".progress-label")?.textContent) > last,
        from,
        { timeout: STATE_TIMEOUT },
      );
      return progress(shown);
    };
    // The reload after the previous case's failure first.
    await until("the page loaded again", () => program.record().calls?.["ICoreWebView2::Navigate"]?.ui >= 2);
    await sleep(1000);
    await page.waitForSelector(".home", { timeout: STATE_TIMEOUT });
    const created = program.record();
    try {
      await page.locator('[data-device="body"]').click();
      jlsim("plug", BODY_DRIVE, "body", "--duration-ms", "20000");
      await statusIs(page, "CONNECTED");
      await page.locator(".update-button").click();
      await statusIs(page, "UPDATING");
      await page.waitForFunction(() => parseFloat(document.querySelector(".progress-label").textContent) >= 10, null, {
        timeout: STATE_TIMEOUT,
      });

      // The browser process ends: a new environment and controller, a new page.
      const before = await progress(page);
      program.processFailed(BROWSER_PROCESS_EXITED);
      await until("the old page closed", () => page.isClosed());
      page = await programPage(chrome, program);
      await page.waitForSelector(".home", { timeout: STATE_TIMEOUT });
      const afterBrowser = await progressGoesOn(page, before);
      await statusIs(page, "UPDATING");
      await screenshot(page, "10-after-browser-process-exited");
      const record = program.record();
      assert.equal(record.environment_requests, created.environment_requests + 1);
      assert.equal(record.controller_requests, created.controller_requests + 1);
      assert.deepEqual(record.filters.at(-1), { uri: `${ORIGIN}/*`, context: 0 }, "the new web view's filter");

      // The renderer ends: the same web view loads the page again.
      await page.evaluate(() => (window.__beforeReload = true));
      const navigations = record.navigations.length;
      program.processFailed(RENDER_PROCESS_EXITED);
      await until("the page loaded again", async () =>
        page.evaluate(() => !window.__beforeReload && document.querySelector(".home") !== null).catch(() => false),
      );
      const reloaded = program.record();
      assert.ok(reloaded.navigations.length > navigations, "a navigation of the program");
      assert.deepEqual(
        { ...reloaded.navigations.at(-1), id: 0, at_ms: 0 },
        { uri: `${ORIGIN}/`, id: 0, cancelled: false, at_ms: 0 },
      );
      assert.equal(reloaded.environment_requests, record.environment_requests, "no new environment for a renderer");
      await progressGoesOn(page, afterBrowser);
      await statusIs(page, "UPDATING");
      await screenshot(page, "11-after-render-process-exited");

      await statusIs(page, "COMPLETE");
      assert.equal(await page.locator(".progress-label").textContent(), "100%");
      await screenshot(page, "12-updated-after-recoveries");
      // The window stayed shown through both, and the new web view took the page's backdrop.
      const after = program.record();
      const changes = after.parent_visible.slice(after.parent_visible.findIndex((change) => change.visible));
      assert.deepEqual(changes.map((change) => change.visible), [true], "hidden again after it was shown");
      assert.ok(after.navigations_completed.slice(1).every((completed) => completed.parent_visible));
      assert.deepEqual(after.default_background_colors.at(-1), { argb: PAGE_BACKDROP, parent_visible: true });
      assert.deepEqual(offThreadCalls(program.record()), []);
      assert.equal(program.child.exitCode, null, "the program is still running");
    } finally {
      spawnSync(WINE_RUN, [PREFIX, JLSIM, "unplug", BODY_DRIVE]);
    }
  });
});

/** A drive arriving or leaving while the program runs (wine_drive.c: Wine's mount manager). */
function wineDrive(...args) {
  const result = spawnSync(WINE_RUN, [PREFIX, WINE_DRIVE, ...args], { encoding: "utf8" });
  assert.equal(result.status, 0, `wine_drive ${args.join(" ")}: ${result.stdout}${result.stderr}`);
}

describe("the page's help in the Windows program", () => {
  // The page's wait before the not-detected help, shortened by a script that
  // runs before the page's own (the stand-in's init_script).
  const TIMING = { notDetectedMs: 1500 };
  const textIs = (page, selector, text) =>
    page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, text], {
      timeout: STATE_TIMEOUT,
    });
  let chrome;
  let program;
  let page;
  // The profile folder of Wine's user, as Windows programs see it.
  let profile;
  before(async () => {
    chrome = await startChromium();
    program = startProgram(chrome, { init_script: `window.__TOLK_PAGE_TIMING__ = ${JSON.stringify(TIMING)};` });
    page = await programPage(chrome, program);
    await page.waitForSelector(".home", { timeout: STATE_TIMEOUT });
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: ORIGIN });
    const echoed = spawnSync(WINE_RUN, [PREFIX, "cmd", "/c", "echo %USERPROFILE%"], { encoding: "utf8" });
    profile = echoed.stdout.trim();
    assert.match(profile, /^[A-Z]:\\.+/i, `Wine's profile folder: ${echoed.stdout}${echoed.stderr}`);
  });
  after(async () => {
    stopProgram(program);
    spawnSync(WINE_RUN, [PREFIX, JLSIM, "unplug", BODY_DRIVE]);
    await chrome?.close();
  });

  it("helps when the device is not detected, with what the monitor saw, and the help goes when it connects", async () => {
    assert.deepEqual(await page.evaluate(() => window.__TOLK_PAGE_TIMING__), TIMING, "the short wait reached the page");
    await page.locator('[data-device="body"]').click();
    await statusIs(page, "NOT CONNECTED");
    // Both drives of the test were there when the monitor started: none is new.
    await textIs(page, ".help-seen", "No new drive has appeared.");
    const help = await page.locator(".not-detected-help").textContent();
    assert.match(help, /Still not detected\?/);
    assert.match(help, /Use a data cable: some cables only charge\./);
    assert.match(help, /Plug straight into the PC, not into a hub or a front port\./);
    assert.match(help, /Put the guitar controller into update mode again, as the instructions show\./);
    await screenshot(page, "14-not-detected");

    // A drive arrives that holds no device in update mode (a USB stick).
    try {
      wineDrive("add", ARRIVING_DRIVE, ARRIVING_FOLDER);
      await textIs(page, ".help-seen", `A new drive (${ARRIVING_DRIVE}:) appeared, but it is not a device in update mode.`);
      await screenshot(page, "15-not-detected-new-drive");

      // The guitar body comes: the help goes.
      jlsim("plug", BODY_DRIVE, "body", "--duration-ms", "600");
      await statusIs(page, "CONNECTED");
      assert.equal(await page.locator(".not-detected-help").textContent(), "");
    } finally {
      spawnSync(WINE_RUN, [PREFIX, WINE_DRIVE, "remove", ARRIVING_DRIVE]);
      spawnSync(WINE_RUN, [PREFIX, JLSIM, "unplug", BODY_DRIVE]);
    }
  });

  it("copies the details for support on a failure page, the profile folder written as %USERPROFILE%", async (t) => {
    await statusIs(page, "NOT CONNECTED");
    try {
      jlsim("plug", BODY_DRIVE, "body", "--fail-at", "30", "--duration-ms", "600");
      await statusIs(page, "CONNECTED");
      await page.locator(".update-button").click();
      await statusIs(page, "ERROR");
      // The failure is said with the device away first; the monitor's next
      // scan finds it again (FAILED_DEVICE_CONNECTED: Update, to try again).
      await page.locator(".update-button").waitFor({ timeout: STATE_TIMEOUT });
      await page.bringToFront();
      await page.getByRole("button", { name: "Copy details for support" }).click();
      await textIs(page, ".support-result", "Copied");
      const details = await page.evaluate(() => navigator.clipboard.readText());
      t.diagnostic(details.replaceAll("\n", " | "));
      assert.match(details, /^TOLK Updater \d+\.\d+\.\d+\n/);
      // The system's own version and processor (RtlGetVersion, GetNativeSystemInfo).
      assert.match(details, /\nSystem: Windows \d+\.\d+\.\d+ x64\n/);
      assert.match(details, /\nDevice family: guitar_korvel \(guitar controller\)\n/);
      assert.match(details, /\nDevice last seen: R73_9E16_245K\n/);
      assert.match(details, /\nFirmware in the program: v\d+\.\d+\.\d+ \(the library read: .+\)\n/);
      assert.match(details, /\nLibrary file: [A-Z]:\\.*tmp\.dll\n/i);
      assert.match(details, /\nStatus: FAILED_DEVICE_CONNECTED\nFailure: UPDATE FAILED - PLEASE RECONNECT AND TRY AGAIN\n/);
      assert.match(details, /\nLast \d+ log lines:\n/);
      // The profile folder (from the system, FOLDERID_Profile) is written as
      // %USERPROFILE%, in any case and with either slash.
      const lower = details.toLowerCase();
      for (const written of [profile, profile.replaceAll("\\", "/")]) {
        assert.ok(!lower.includes(written.toLowerCase()), `the profile folder ${written} is in the details`);
      }
      assert.match(details, /%USERPROFILE%\\AppData\\Local\\com\.tolk\.ui\\elevated/);
      await screenshot(page, "16-failed-copied");
    } finally {
      spawnSync(WINE_RUN, [PREFIX, JLSIM, "unplug", BODY_DRIVE]);
    }
  });
});

describe("starting the web view", () => {
  let chrome;
  before(async () => {
    chrome = await startChromium();
  });
  after(() => chrome?.close());

  it("starts again from the environment after a failed creation, and the page loads", async () => {
    const program = startProgram(chrome, { controller: { fail_with: E_FAIL, fail_times: 2 } });
    try {
      const page = await programPage(chrome, program);
      await page.waitForSelector(".home", { timeout: STATE_TIMEOUT });
      const record = program.record();
      assert.equal(record.environment_requests, 3);
      assert.equal(record.controller_requests, 3);
      assert.equal(program.output().match(/attempt \d follows/g)?.length, 2, program.output());
      assert.match(program.output(), /the web view's controller could not be created \(.*\); attempt 3 follows/);
    } finally {
      stopProgram(program);
    }
  });

  it("shows the window 3 s after the page's navigation started while a picture is slow, not when it comes", async (t) => {
    const program = startProgram(chrome, { hold: { context: "IMAGE", ms: 6000 } });
    try {
      const { record, shownAt } = await windowShown(program);
      const waited = shownAt - record.navigations[0].at_ms;
      t.diagnostic(`window shown ${waited} ms after the navigation started`);
      // The stand-in looks at the window every 100 ms.
      assert.ok(
        waited >= SHOW_ANYWAY_MS - 200 && waited <= SHOW_ANYWAY_MS + 1500,
        `shown ${waited} ms after the navigation started`,
      );
      assert.deepEqual(record.held ?? [], [], "a picture came before the window was shown");
      await until("the log line of the late page", () =>
        /the page was not ready within 3000 ms; the window is shown all the same/.test(program.output()),
      );
    } finally {
      stopProgram(program);
    }
  });

  it("shows the window at once when the page cannot be loaded", async () => {
    const program = startProgram(chrome, { fail_navigations: 1 });
    try {
      const { shownAt } = await windowShown(program);
      const record = await until("the failed navigation in the record", () => {
        const now = program.record();
        return now.navigations_completed?.length ? now : null;
      });
      const failed = record.navigations_completed[0];
      assert.deepEqual({ ...failed, at_ms: 0 }, { id: 1, success: false, parent_visible: false, at_ms: 0 });
      assert.ok(shownAt - failed.at_ms < 1000, `shown ${shownAt - failed.at_ms} ms after the navigation failed`);
      assert.match(program.output(), /loading the page failed/);
    } finally {
      stopProgram(program);
    }
  });

  it("does not retry a creation refused as invalid state: report, message box, status 101", async () => {
    const program = startProgram(chrome, { controller: { fail_with: INVALID_STATE, fail_times: 1 } });
    try {
      const report = await until(
        "the report on standard error",
        () => program.output().match(/^Error: running the application failed: .*$/m)?.[0],
        120000,
      );
      assert.match(report, /the web view's controller could not be created \(0x8007139F\): its data folder is in use/);
      // The message box (the page window is gone by now): its OK button takes Return.
      const box = await until("the message box", () => {
        const found = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^tolk-updater$"], { encoding: "utf8" });
        return found.stdout.trim().split("\n")[0];
      });
      await sleep(1000); // let it paint
      mkdirSync(ARTIFACTS, { recursive: true });
      spawnSync("import", ["-window", "root", join(ARTIFACTS, "windows-webview2-13-invalid-state.png")]);
      assert.equal(program.child.exitCode, null, "the program waits for its message box");
      spawnSync("xdotool", ["windowactivate", "--sync", box]);
      spawnSync("xdotool", ["key", "--window", box, "Return"]);
      const ended = await Promise.race([program.exited, sleep(20000).then(() => null)]);
      assert.deepEqual(ended, { code: 101, signal: null }, program.output());
      const record = program.record();
      assert.equal(record.environment_requests, 1, "no second attempt");
      assert.equal(record.controller_requests, 1, "no second attempt");
      // The message box came alone: no empty page window showed before it.
      assert.deepEqual(record.parent_visible, [{ visible: false, at_ms: record.parent_visible?.[0]?.at_ms }]);
    } finally {
      stopProgram(program);
    }
  });
});

describe("ending the window program", () => {
  let chrome;
  before(async () => {
    chrome = await startChromium();
  });
  after(() => chrome?.close());

  const noProcessLeft = () => {
    const waited = spawnSync("wineserver", ["-w"], { env: { ...process.env, WINEPREFIX: PREFIX }, timeout: 30000 });
    assert.equal(waited.status, 0, "Wine processes were left running");
  };

  /** The events of the host's own (window:*) that reach the page from now on. */
  const watchHostEvents = (page) =>
    page.evaluate(() => {
      window.__hostEvents = [];
      window.chrome.webview.addEventListener("message", (event) => {
        if (event.data?.kind === "event" && event.data.name.startsWith("window:")) window.__hostEvents.push(event.data);
      });
    });
  const hostEvents = (page) => page.evaluate(() => window.__hostEvents);
  const percent = (page) => page.evaluate(() => parseFloat(document.querySelector(".progress-label")?.textContent));
  const bodyState = () => spawnSync(WINE_RUN, [PREFIX, JLSIM, "list"], { encoding: "utf8" }).stdout.replaceAll("\r", "");

  /** Starts a 20 s flash of a guitar body from the program's page; resolves with the page once it runs. */
  async function startFlash(chrome, program) {
    const page = await programPage(chrome, program);
    await page.waitForLoadState();
    await page.locator('[data-device="body"]').click();
    jlsim("plug", BODY_DRIVE, "body", "--duration-ms", "20000");
    await statusIs(page, "CONNECTED");
    await page.locator(".update-button").click();
    await statusIs(page, "UPDATING");
    await watchHostEvents(page);
    return page;
  }

  // The flash journal of the prefix's user (%LOCALAPPDATA%\com.tolk.ui).
  const journalFiles = () =>
    readdirSync(join(PREFIX, "drive_c", "users"))
      .map((user) => join(PREFIX, "drive_c", "users", user, "AppData", "Local", "com.tolk.ui", "flash-journal.json"))
      .filter((file) => existsSync(file));

  // A program ended at once leaves its page behind in Chromium: gone before the next one starts.
  const closeOldPages = () =>
    Promise.all(
      chrome.browser
        .contexts()
        .flatMap((context) => context.pages())
        .filter((page) => page.url().startsWith(ORIGIN))
        .map((page) => page.close().catch(() => {})),
    );

  it("closing during an update asks the page while the flash goes on; a confirmed close ends it with status 0", async () => {
    await closeOldPages();
    const program = startProgram(chrome);
    try {
      const page = await startFlash(chrome, program);
      await screenshot(page, "9-closing-while-updating");
      // The page's close without its confirmation, and the system's (taskkill
      // without /F: WM_CLOSE).
      const answer = await bridge(page, { id: 990001, kind: "window", name: "window.close" });
      assert.deepEqual({ ok: answer.ok, value: answer.value }, { ok: true, value: null });
      spawnSync(WINE_RUN, [PREFIX, "taskkill", "/im", "tolk-updater.exe"], { encoding: "utf8" });
      await until("two close requests at the page", async () => (await hostEvents(page)).length >= 2);
      assert.deepEqual(await hostEvents(page), [
        { kind: "event", name: "window:close_requested", payload: null },
        { kind: "event", name: "window:close_requested", payload: null },
      ]);
      const before = await percent(page);
      await sleep(1500);
      assert.equal(program.child.exitCode, null, "the program ended although the close was not confirmed");
      assert.ok((await percent(page)) > before, "the flash did not go on");
      // The page's "Close anyway".
      page.evaluate(() =>
        window.__TOLK_NATIVE__.send(JSON.stringify({ id: 990002, kind: "window", name: "window.close", args: { confirmed: true } })),
      ).catch(() => {});
      const ended = await Promise.race([program.exited, sleep(20000).then(() => null)]);
      assert.deepEqual(ended, { code: 0, signal: null }, program.output());
      assert.match(program.output(), /the running flash is recorded as cut off \(closed\)/);
      assert.match(bodyState(), new RegExp(`^${BODY_DRIVE}: R73_9E16_245K`, "m"), "the cut-off device left update mode");
      const journals = journalFiles();
      assert.equal(journals.length, 1, "no flash journal");
      const last = JSON.parse(readFileSync(journals[0], "utf8")).flashes.at(-1);
      assert.deepEqual([last.drive, last.outcome, last.cause], [BODY_DRIVE, "interrupted", "closed"]);
      noProcessLeft();
    } finally {
      stopProgram(program);
      spawnSync(WINE_RUN, [PREFIX, JLSIM, "unplug", BODY_DRIVE]);
      // The next cases start with a device never cut off.
      for (const file of journalFiles()) rmSync(file, { force: true });
    }
  });

  it("a web view lost during an update keeps the program, with a notice, until the flash has ended", async () => {
    await closeOldPages();
    const program = startProgram(chrome);
    try {
      await startFlash(chrome, program);
      // The browser process ends, and every new one fails to start.
      program.processFailed(BROWSER_PROCESS_EXITED, { then_fail_creations: 1000 });
      await until(
        "the program staying for the flash",
        () => /while a flash runs: the program stays until the flash has ended/.test(program.output()),
        60000,
      );
      await sleep(1000); // the notice painted
      screenCentre("10-web-view-lost-during-a-flash");
      assert.equal(program.child.exitCode, null, program.output());
      assert.doesNotMatch(program.output(), /^Error:/m);
      // The flash ends on its own: the device leaves update mode.
      await until("the flash's end", () => new RegExp(`^${BODY_DRIVE}: no device`, "m").test(bodyState()), 60000);
      // Then the program ends as a web view that cannot be made: report, message box, 101.
      const report = await until(
        "the report on standard error",
        () => program.output().match(/^Error: running the application failed: .*$/m)?.[0],
        30000,
      );
      assert.match(report, /the web view was lost during a flash: /);
      const box = await until("the message box", () => programWindow());
      await sleep(1000);
      mkdirSync(ARTIFACTS, { recursive: true });
      spawnSync("import", ["-window", "root", join(ARTIFACTS, "windows-webview2-11-lost-web-view-after-the-flash.png")]);
      spawnSync("xdotool", ["windowactivate", "--sync", box]);
      spawnSync("xdotool", ["key", "--window", box, "Return"]);
      const ended = await Promise.race([program.exited, sleep(20000).then(() => null)]);
      assert.deepEqual(ended, { code: 101, signal: null }, program.output());
      assert.doesNotMatch(program.output(), /recorded as cut off/);
      noProcessLeft();
    } finally {
      stopProgram(program);
      spawnSync(WINE_RUN, [PREFIX, JLSIM, "unplug", BODY_DRIVE]);
    }
  });

  it("closing while the web view is still being created ends the program with status 0", async () => {
    const program = startProgram(chrome, { controller: { delay_ms: 120000 } });
    try {
      await until("the controller's creation asked for", () => program.record().controller_requests === 1, 60000);
      // What the system sends a window that is told to close (taskkill without /F: WM_CLOSE).
      spawnSync(WINE_RUN, [PREFIX, "taskkill", "/im", "tolk-updater.exe"], { encoding: "utf8" });
      const ended = await Promise.race([program.exited, sleep(20000).then(() => null)]);
      assert.deepEqual(ended, { code: 0, signal: null }, program.output());
      noProcessLeft();
    } finally {
      stopProgram(program);
    }
  });
});
