// The browser host (tolk-updater-web) in Chromium: the page loads from it,
// the page's calls and events travel the bridge's HTTP routes, a page of
// another origin cannot reach the backend, and closing the window ends the
// program with status 0.
//
//   TOLK_UPDATER_WEB=<build>/src/app/tolk-updater-web node --test e2e/host.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { once } from "node:events";
import { launchChromium, startBrowserHost } from "./support.mjs";

const binary = process.env.TOLK_UPDATER_WEB;
if (!binary) throw new Error("TOLK_UPDATER_WEB must name the built tolk-updater-web");

let host; // startBrowserHost(): { url, origin, headers, child, exited }
let browser;
let foreign; // a second origin: { server, origin }

/** A page of another site: http://localhost:<its own port>. */
async function startForeignSite() {
  const server = createServer((_, response) => {
    response.writeHead(200, { "Content-Type": "text/html" });
    response.end("<!doctype html><title>elsewhere</title><p>another site</p>");
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { server, origin: `http://localhost:${server.address().port}` };
}

before(async () => {
  host = await startBrowserHost(binary);
  foreign = await startForeignSite();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  foreign?.server.close();
  if (host && host.child.exitCode === null && host.child.signalCode === null) host.child.kill("SIGTERM");
});

/** Opens the host's page at its printed address and waits until its script ran. */
async function openHostPage() {
  const page = await browser.newPage();
  const failures = [];
  page.on("response", (response) => {
    if (response.status() >= 400) failures.push(`${response.status()} ${response.url()}`);
  });
  await page.goto(host.url);
  await page.waitForFunction(() => document.getElementById("root")?.childElementCount > 0);
  return { page, failures };
}

// What the bridge's HTTP transport does for invoke()/emit(), in the page.
async function call(page, path, args) {
  return page.evaluate(
    async ({ path, args }) => {
      const response = await fetch(path, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
      const text = await response.text();
      return { status: response.status, value: text === "" ? null : JSON.parse(text) };
    },
    { path, args },
  );
}

// What the bridge's listen() does: one EventSource, a listener per name,
// registered once the stream is open. Received events collect in
// window.__received.
async function listen(page, names) {
  await page.evaluate(async (names) => {
    window.__received = [];
    const stream = new EventSource("/ipc/events");
    for (const name of names) {
      stream.addEventListener(name, (event) => window.__received.push({ name, payload: JSON.parse(event.data) }));
    }
    await new Promise((resolve) => stream.addEventListener("open", resolve, { once: true }));
  }, names);
}

test("the page loads from the host with its script and style sheet", async () => {
  const { page, failures } = await openHostPage();
  const loaded = await page.evaluate(() => ({
    scripts: [...document.querySelectorAll("script[type=module]")].map((s) => s.src),
    sheets: [...document.styleSheets].filter((s) => s.href).length,
  }));
  assert.ok(loaded.scripts.length >= 1 && loaded.scripts.every((src) => src.startsWith(host.origin)));
  assert.ok(loaded.sheets >= 1);
  assert.deepEqual(failures.filter((f) => !f.includes("/ipc/")), []);
  await page.close();
});

test("without the launch's token nothing is served; the address hands it to the page as a strict cookie", async () => {
  const context = await browser.newContext();
  const stranger = await context.newPage();
  for (const path of ["/", "/index.html", "/imgs/icon_close.png"]) {
    const response = await stranger.goto(host.origin + path);
    assert.equal(response.status(), 403, path);
  }
  const wrong = await stranger.goto(`${host.origin}/?token=${"0".repeat(32)}`);
  assert.equal(wrong.status(), 403);
  assert.deepEqual(await context.cookies(), []);

  const opened = await stranger.goto(host.url);
  assert.equal(opened.status(), 200);
  const cookies = await context.cookies();
  assert.equal(cookies.length, 1);
  assert.equal(cookies[0].value, host.token);
  assert.deepEqual(
    { httpOnly: cookies[0].httpOnly, sameSite: cookies[0].sameSite, path: cookies[0].path },
    { httpOnly: true, sameSite: "Strict", path: "/" },
  );
  // The page's script cannot read it, but its requests carry it.
  await stranger.waitForFunction(() => document.getElementById("root")?.childElementCount > 0);
  assert.equal(await stranger.evaluate(() => document.cookie), "");
  assert.equal((await stranger.goto(host.origin + "/")).status(), 200);
  await context.close();
});

test("the page calls commands and gets their answers and failures", async () => {
  const { page } = await openHostPage();
  assert.deepEqual(await call(page, "/ipc/rslog", { content: "got guitar_korvel:status CONNECTED" }), {
    status: 200,
    value: null,
  });
  assert.deepEqual(await call(page, "/ipc/guitar_ps_firmware_upgrade", {}), { status: 200, value: null });
  assert.deepEqual(await call(page, "/ipc/Guitar_korvel_monitor_start", {}), {
    status: 400,
    value: "command Guitar_korvel_monitor_start not found",
  });
  assert.deepEqual(await call(page, "/window/window.toggle_maximize", {}), {
    status: 400,
    value: "window operation window.toggle_maximize is not allowed",
  });
  assert.deepEqual(await call(page, "/window/notification.request_permission", {}), { status: 200, value: "denied" });
  await page.close();
});

test("events reach every open page", async () => {
  const first = (await openHostPage()).page;
  const second = (await openHostPage()).page;
  await listen(first, ["e2e:ping"]);
  await listen(second, ["e2e:ping"]);

  assert.deepEqual(await call(first, "/event/e2e:ping", { step: 1, text: "a\nb" }), { status: 200, value: null });
  for (const page of [first, second]) {
    await page.waitForFunction(() => window.__received.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__received), [
      { name: "e2e:ping", payload: { step: 1, text: "a\nb" } },
    ]);
  }
  await first.close();
  await second.close();
});

test("a page of another site cannot reach the backend", async () => {
  const { page: own } = await openHostPage();
  await listen(own, ["e2e:intruder", "e2e:marker"]);

  const elsewhere = await browser.newPage();
  await elsewhere.goto(foreign.origin + "/");
  const attempts = await elsewhere.evaluate(async (target) => {
    const outcomes = {};
    // A JSON call needs the browser's preflight, which the host refuses.
    try {
      const response = await fetch(`${target}/event/e2e:intruder`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ from: "cors" }),
      });
      outcomes.cors = `answered ${response.status}`;
    } catch {
      outcomes.cors = "blocked";
    }
    // "Simple" requests go out without a preflight; the host must refuse them.
    await fetch(`${target}/event/e2e:intruder`, {
      method: "POST",
      mode: "no-cors",
      headers: { "Content-Type": "text/plain" },
      body: JSON.stringify({ from: "no-cors" }),
    }).catch(() => {});
    await fetch(`${target}/ipc/rslog`, {
      method: "POST",
      mode: "no-cors",
      headers: { "Content-Type": "text/plain" },
      body: JSON.stringify({ content: "from another site" }),
    }).catch(() => {});
    const form = document.createElement("form");
    form.method = "POST";
    form.action = `${target}/event/e2e:intruder`;
    form.enctype = "text/plain";
    form.target = "sink";
    form.innerHTML = '<input name="{&quot;from&quot;:&quot;form&quot;,&quot;x&quot;:&quot;" value="&quot;}">';
    const sink = document.createElement("iframe");
    sink.name = "sink";
    document.body.append(sink, form);
    const loaded = new Promise((resolve) => sink.addEventListener("load", resolve, { once: true }));
    form.submit();
    await loaded;
    // Reading the event stream across origins fails as well.
    outcomes.events = await new Promise((resolve) => {
      const stream = new EventSource(`${target}/ipc/events`);
      stream.onopen = () => (stream.close(), resolve("open"));
      stream.onerror = () => (stream.close(), resolve("error"));
    });
    return outcomes;
  }, host.origin);
  assert.deepEqual(attempts, { cors: "blocked", events: "error" });

  // The own page's marker arrives; nothing from the other site came before it.
  await call(own, "/event/e2e:marker", 1);
  await own.waitForFunction(() => window.__received.some((e) => e.name === "e2e:marker"));
  assert.deepEqual(await own.evaluate(() => window.__received), [{ name: "e2e:marker", payload: 1 }]);
  await elsewhere.close();
  await own.close();
});

test("closing the window ends the program with status 0", async () => {
  const { page } = await openHostPage();
  await page.evaluate(() =>
    fetch("/window/window.close", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: "{}",
    }).catch(() => {}),
  );
  assert.deepEqual(await host.exited, { code: 0, signal: null });
  await page.close();
});
