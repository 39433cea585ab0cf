// Shared pieces of the page's end-to-end tests: the page build, Chromium,
// a stand-in host, the real browser host with simulated devices, axe-core,
// Chromium's accessibility tree, measuring and screenshots.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, existsSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startBrowserHost as startHostProgram } from "../../tests/support/browser_host.mjs";
import { CHROMIUM_TEST_FLAGS } from "../../tests/support/chromium_flags.mjs";
import { PAGE_CONTENT_TYPES } from "../../tests/support/page_content_types.mjs";

export const WEB_DIR = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const REPO_DIR = resolve(WEB_DIR, "..");
export const WINDOW = { width: 800, height: 405 };

const createdDirs = [];
process.on("exit", () => {
  for (const dir of createdDirs) rmSync(dir, { recursive: true, force: true });
});

/** A fresh folder of this test run, removed when the run ends. */
export function freshDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), `tolk-page-${prefix}-`));
  createdDirs.push(dir);
  return dir;
}

/** Builds the page into a fresh folder and returns it. */
export function buildPage(env = {}) {
  const out = freshDir("dist");
  const result = spawnSync(process.execPath, [join(WEB_DIR, "node_modules/vite/bin/vite.js"), "build", "--logLevel", "error"], {
    cwd: WEB_DIR,
    env: { ...process.env, ...env, TOLK_PAGE_OUT_DIR: out },
    encoding: "utf8",
  });
  if (result.status !== 0) throw new Error(`page build failed:\n${result.stdout}\n${result.stderr}`);
  return out;
}

/** Where screenshots go: $TOLK_ARTIFACTS, else build/artifacts/page/ in the repository. */
export function artifactsDir() {
  const dir = process.env.TOLK_ARTIFACTS || join(REPO_DIR, "build/artifacts/page");
  mkdirSync(dir, { recursive: true });
  return dir;
}

export async function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    headless: true,
    args: [...CHROMIUM_TEST_FLAGS],
  });
}

/** Opens the page at the window's size; `beforeLoad` runs first (to watch its requests). */
export async function openPage(browser, url, beforeLoad = () => {}) {
  const page = await browser.newPage({ viewport: WINDOW });
  await beforeLoad(page);
  await page.goto(url);
  await page.waitForSelector(".title-bar");
  // Let the fonts arrive so that screenshots show the real type.
  await page.evaluate(() => document.fonts.ready);
  return page;
}

/** The element's box on the page, rounded to 0.01 px. */
export async function box(locator) {
  const b = await locator.boundingBox();
  if (!b) throw new Error("element not shown");
  const round = (v) => Math.round(v * 100) / 100;
  return { x: round(b.x), y: round(b.y), width: round(b.width), height: round(b.height), right: round(b.x + b.width), bottom: round(b.y + b.height) };
}

/** Polls `condition` every 50 ms for up to 5 s. */
export async function waitFor(condition, what = "condition") {
  for (let i = 0; i < 100; i++) {
    if (await condition()) return;
    await new Promise((wait) => setTimeout(wait, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

const AXE_SCRIPT = join(WEB_DIR, "node_modules/axe-core/axe.min.js");

/**
 * What axe-core may still report, one by one: the elements each finding may
 * name, and why the page keeps them as they are.
 */
export const ACCEPTED_AXE_FINDINGS = [
  {
    id: "meta-viewport",
    element: 'meta[name="viewport"]',
    reason:
      "the entry document turns zooming off for the fixed 800×405 window, which can be neither resized nor zoomed; " +
      "the stored page keeps its viewport settings",
  },
  {
    id: "color-contrast",
    element: ".version",
    reason: "the firmware version line is a quiet line in #424242 on #0c0c0c (1.95:1) by design",
  },
  {
    id: "color-contrast",
    element: ".status-label.tone-red",
    reason:
      "NOT CONNECTED and ERROR are set in the status red #df0202 at 14.4 px bold (3.86:1 on #0c0c0c), the design's colour and size; " +
      "the words, not the colour, carry the state, and the status live region reads them out",
  },
];

/** Runs axe-core on `page`, prints every finding as a diagnostic of `t` and fails on any that is not accepted. */
export async function checkAxeOn(t, page, where) {
  const violations = await axeViolations(page);
  t.diagnostic(
    `${where}: ${violations.length} axe violations` +
      violations.map((v) => `; ${v.id} (${v.impact}) ×${v.targets.length} [${v.targets.join(", ")}]`).join(""),
  );
  for (const violation of violations) {
    const accepted = ACCEPTED_AXE_FINDINGS.filter((exception) => exception.id === violation.id).map((exception) => exception.element);
    for (const target of violation.targets) {
      const ok = await page.evaluate(
        ([target, accepted]) => accepted.some((selector) => document.querySelector(target)?.matches(selector)),
        [target, accepted],
      );
      assert.ok(ok, `${where}: ${violation.id} (${violation.impact}) on ${target} is not an accepted exception`);
    }
  }
}

/** axe-core's findings on the page as it is now: rule, impact and the elements it names. */
export async function axeViolations(page) {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ path: AXE_SCRIPT });
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((rule) => ({
      id: rule.id,
      impact: rule.impact,
      targets: rule.nodes.map((node) => node.target.join(" ")),
    }));
  });
}

/**
 * Chromium's own accessibility tree of the page as it is now (through the
 * DevTools protocol): what a screen reader is given.
 */
export async function accessibilityTree(page) {
  const session = await page.context().newCDPSession(page);
  try {
    const { nodes } = await session.send("Accessibility.getFullAXTree");
    return new AccessibilityTree(nodes);
  } finally {
    await session.detach();
  }
}

class AccessibilityTree {
  constructor(nodes) {
    this.nodes = nodes;
    this.byId = new Map(nodes.map((node) => [node.nodeId, node]));
  }

  /** The nodes a screen reader sees with this role, optionally with this name. */
  all(role, name) {
    return this.nodes.filter((node) => !node.ignored && node.role?.value === role && (name === undefined || node.name?.value === name));
  }

  property(node, name) {
    return node.properties?.find((property) => property.name === name)?.value.value;
  }

  /** The live regions as { role, live, text }, ordered by role. */
  liveRegions() {
    return this.nodes
      .filter((node) => !node.ignored && this.property(node, "live") !== undefined && this.liveRoot(node))
      .map((node) => ({ role: node.role.value, live: this.property(node, "live"), text: this.text(node) }))
      .sort((a, b) => a.role.localeCompare(b.role));
  }

  liveRoot(node) {
    const parent = this.byId.get(node.parentId);
    return !parent || this.property(parent, "live") === undefined;
  }

  /** The text a screen reader reads for the node's content: its text and the names of its images. */
  text(node) {
    const parts = [];
    const walk = (current) => {
      const role = current.role?.value;
      if (role === "StaticText" || role === "image") {
        if (!current.ignored && current.name?.value) parts.push(current.name.value.trim());
        return;
      }
      for (const id of current.childIds ?? []) if (this.byId.has(id)) walk(this.byId.get(id));
    };
    walk(node);
    return parts.filter(Boolean).join(" ");
  }

  /** The node that has keyboard focus: role and name. */
  focused() {
    const node = this.nodes.findLast(
      (candidate) => !candidate.ignored && candidate.role?.value !== "RootWebArea" && this.property(candidate, "focused") === true,
    );
    return node && { role: node.role.value, name: node.name?.value ?? "" };
  }
}

export async function screenshot(page, name) {
  // Finish running transitions (the progress fill) before the picture is taken.
  await page.waitForTimeout(700);
  await page.screenshot({ path: join(artifactsDir(), `${name}.png`) });
}

/**
 * A stand-in for the browser host that speaks the same HTTP contract: it
 * serves a built page, records command calls and window operations, answers
 * every command with null, and lets the test send backend events.
 */
export async function startFakeHost(distDir) {
  const calls = [];
  const streams = new Set();
  const server = createServer((request, response) => {
    const path = decodeURIComponent(request.url.split(/[?#]/)[0]);
    if (request.method === "POST") {
      let body = "";
      request.on("data", (chunk) => (body += chunk));
      request.on("end", () => {
        const [, kind, name] = path.match(/^\/(ipc|window|event)\/(.+)$/) ?? [];
        calls.push({ kind, name, args: body ? JSON.parse(body) : {} });
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end("null");
      });
      return;
    }
    if (path === "/ipc/events") {
      response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      response.write(": open\n\n");
      streams.add(response);
      request.on("close", () => streams.delete(response));
      return;
    }
    let file = normalize(join(distDir, path));
    if (!file.startsWith(distDir) || !existsSync(file) || statSync(file).isDirectory()) file = join(distDir, "index.html");
    response.writeHead(200, { "Content-Type": PAGE_CONTENT_TYPES[extname(file)] ?? "text/html" });
    response.end(readFileSync(file));
  });
  await new Promise((ready) => server.listen(0, "127.0.0.1", ready));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    calls,
    commandNames: () => calls.filter((call) => call.kind === "ipc").map((call) => call.name),
    send(name, payload) {
      for (const stream of streams) stream.write(`event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`);
    },
    streamCount: () => streams.size,
    close() {
      for (const stream of streams) stream.end();
      server.closeAllConnections();
      return new Promise((done) => server.close(done));
    },
  };
}

/**
 * Starts the real browser host; resolves once it printed its address on
 * standard error: { url, origin, token, headers, child, exited, log() }. Open
 * `url` as a whole: it carries this launch's token, which the host hands the
 * page as a cookie; requests made outside the page send `headers`.
 */
export function startBrowserHost(program, env = {}) {
  return startHostProgram(program, { env });
}

const DEVICE_PROGRAMS = { host: process.env.TOLK_UPDATER_WEB, jlsim: process.env.JLSIM };

/** Why the tests on the real browser host and simulated devices are skipped, or false (ctest sets both programs). */
export const deviceSessionSkip = !DEVICE_PROGRAMS.host || !DEVICE_PROGRAMS.jlsim ? "needs TOLK_UPDATER_WEB and JLSIM" : false;

/**
 * One real browser host ($TOLK_UPDATER_WEB) with its own drive root and
 * temporary folder, a page on it, every bridge call the page makes in order
 * ({ name: "<kind>/<name>", body }), and jlsim ($JLSIM) on that drive root.
 */
export async function startSession(browser, { env: extraEnv = {}, beforeLoad = () => {} } = {}) {
  const env = { TOLK_DRIVES: freshDir("drives"), TMPDIR: freshDir("tmp"), XDG_STATE_HOME: freshDir("state"), ...extraEnv };
  const host = await startBrowserHost(DEVICE_PROGRAMS.host, env);
  const calls = [];
  const page = await openPage(browser, host.url, async (opening) => {
    opening.on("request", (request) => {
      const path = new URL(request.url()).pathname;
      if (request.method() === "POST") calls.push({ name: decodeURIComponent(path.slice(1)), body: request.postData() });
    });
    await beforeLoad(opening, host);
  });
  const jlsim = (...args) => {
    const result = spawnSync(DEVICE_PROGRAMS.jlsim, args, { env: { ...process.env, ...env }, encoding: "utf8" });
    return { ok: result.status === 0, output: `${result.stdout}${result.stderr}` };
  };
  const plug = (...args) => {
    const result = jlsim("plug", ...args);
    if (!result.ok) throw new Error(`jlsim plug ${args.join(" ")}: ${result.output}`);
  };
  const close = async () => {
    await page.close();
    host.child.kill();
  };
  return { host, page, calls, plug, jlsim, close };
}
