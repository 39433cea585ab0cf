// Shared pieces of the page's end-to-end tests: the page build, Chromium,
// a stand-in host, measuring and screenshots.
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, existsSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startBrowserHost as startHostProgram } from "../../tests/support/browser_host.mjs";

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
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

/** Opens the page at the window's size; `beforeLoad` runs first (to watch its requests). */
export async function openPage(browser, url, beforeLoad = () => {}) {
  const page = await browser.newPage({ viewport: WINDOW });
  beforeLoad(page);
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

export async function screenshot(page, name) {
  // Finish running transitions (the progress fill) before the picture is taken.
  await page.waitForTimeout(700);
  await page.screenshot({ path: join(artifactsDir(), `${name}.png`) });
}

const CONTENT_TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ttf": "application/font-sfnt",
};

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
    response.writeHead(200, { "Content-Type": CONTENT_TYPES[extname(file)] ?? "text/html" });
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
