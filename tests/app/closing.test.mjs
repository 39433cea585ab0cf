// The browser host program asked to end while a slow simulated flash runs:
// its window.close over the bridge (with and without the page's
// confirmation) and the signals a service manager or a terminal sends. It
// must never cut the flash off in silence: it ends once the flash has ended
// (the simulated device complete, out of update mode), or, when the person
// insisted (a confirmed close, a second interruption 2 s or more after the
// notice), after recording the flash as cut off.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startBrowserHost } from "../support/browser_host.mjs";
import { openEvents, callCommand, post } from "../support/event_stream.mjs";

const hostProgram = process.env.TOLK_UPDATER_WEB;
const jlsimProgram = process.env.JLSIM;
// Long enough to act well inside it on a loaded machine; short enough for the suite.
const FLASH_MS = 12000;
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function startHost() {
  const root = mkdtempSync(join(tmpdir(), "tolk-closing-"));
  const drives = join(root, "drives");
  const env = { TOLK_DRIVES: drives, TMPDIR: root, XDG_STATE_HOME: join(root, "state"), NO_COLOR: "1", TOLK_LOG: "info" };
  const host = await startBrowserHost(hostProgram, { env });
  const jlsim = (...args) => execFileSync(jlsimProgram, args, { env: { ...process.env, ...env } });
  const stop = () => {
    host.child.kill("SIGKILL");
    rmSync(root, { recursive: true, force: true });
  };
  // The simulated device: still in update mode (its descriptor), and what the flash wrote.
  const device = () => ({
    inUpdateMode: existsSync(join(drives, "E", "jlsim-device.txt")),
    written: existsSync(join(drives, "E", "firmware.bin")) ? statSync(join(drives, "E", "firmware.bin")).size : 0,
  });
  return { host, jlsim, stop, device };
}

const statuses = (events) => events.filter((e) => e.name === "guitar_korvel:status").map((e) => e.payload);
const named = (name) => (events) => events.some((e) => e.name === name);
const updated = (events) => statuses(events).includes("UPDATED");

// A set-up request, once more when its connection failed: on a machine
// loaded far beyond its cores the host may close a connection whose head it
// could not read within its 2 s (the host's own limit, not what is tested here).
async function setUp(request) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await request();
    } catch (error) {
      if (attempt >= 3 || error.message !== "fetch failed") throw error;
      await sleep(500);
    }
  }
}

// Starts a flash of a guitar body on E through the bridge, as the page does;
// resolves once it runs (UPDATING and a first percentage past 0).
async function startFlash({ host, jlsim }, stream) {
  jlsim("plug", "E", "body", "--duration-ms", String(FLASH_MS));
  assert.equal((await setUp(() => callCommand(host.url, "guitar_korvel_monitor_start"))).status, 200);
  await stream.wait((events) => statuses(events).includes("CONNECTED"), '"CONNECTED"');
  // Answered when the update has ended (or never, when the program ends first).
  callCommand(host.url, "guitar_korvel_firmware_upgrade", 120000).catch(() => {});
  await stream.wait(
    (events) => events.some((e) => e.name === "guitar_korvel:update_progress" && e.payload > 0),
    "the flash's first percentage",
  );
}

const signal = (name) => (host) => host.child.kill(name);
const close = (args) => (host) => post(host.url, "/window/window.close", args).catch(() => ({ status: "gone" }));

// What each case does during the flash, and how the program must end.
//   waits: the program ends only after the flash ended (UPDATED seen first,
//          device out of update mode), with `status`;
//   cuts:  it ends during the flash with `status`, after recording the flash as cut off.
const cases = [
  { name: "SIGTERM", act: [signal("SIGTERM")], waits: true, status: 143, pageEvent: "window:ending_after_flash" },
  { name: "SIGHUP", act: [signal("SIGHUP")], waits: true, status: 129, pageEvent: "window:ending_after_flash" },
  { name: "SIGINT", act: [signal("SIGINT")], waits: true, status: 130, pageEvent: "window:ending_after_flash" },
  {
    name: "two SIGINTs 0.5 s apart",
    act: [signal("SIGINT"), 500, signal("SIGINT")],
    waits: true,
    status: 130,
    pageEvent: "window:ending_after_flash",
  },
  {
    name: "SIGINT, then SIGINT 2.5 s after the notice",
    // Counted from the notice: the page's event comes right after it.
    act: [signal("SIGINT"), "window:ending_after_flash", 2500, signal("SIGINT")],
    cuts: "interrupted",
    status: 130,
    pageEvent: "window:ending_after_flash",
  },
  {
    name: "window.close, then the close once the flash ended",
    act: [close({})],
    waits: true,
    status: 0,
    pageEvent: "window:close_requested",
    afterFlash: [close({})],
  },
  {
    name: "window.close confirmed",
    act: [close({ confirmed: true })],
    cuts: "closed",
    status: 0,
  },
];

test("ending the browser host during a flash", { skip: !hostProgram || !jlsimProgram, concurrency: 3 }, async (t) => {
  const runs = cases.map((c) =>
    t.test(c.name, async () => {
      const started = await startHost();
      const { host, device, stop } = started;
      const stream = await setUp(() => openEvents(host.url));
      let exit;
      host.exited.then((ended) => (exit = { ...ended, sawUpdated: updated(stream.events) }));
      try {
        await startFlash(started, stream);
        for (const step of c.act) {
          if (typeof step === "number") await sleep(step);
          else if (typeof step === "string") await stream.wait(named(step), step, 10000);
          else await step(host);
        }
        if (c.pageEvent) await stream.wait(named(c.pageEvent), c.pageEvent, 10000);

        if (c.waits) {
          await stream.wait(updated, '"UPDATED"', FLASH_MS + 30000);
          if (c.afterFlash) {
            // Still open: the close during the flash was only asked of the page.
            await sleep(1000);
            assert.equal(exit, undefined, `ended after the flash although nothing closed it: ${host.log()}`);
            for (const step of c.afterFlash) await step(host);
          }
          const ended = await Promise.race([host.exited, sleep(15000).then(() => null)]);
          assert.ok(ended, `did not end after the flash:\n${host.log()}`);
          assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: c.status, signal: null }, host.log());
          assert.equal(exit.sawUpdated, true, "ended before the flash's UPDATED");
          assert.equal(device().inUpdateMode, false, "the device is still in update mode");
          assert.ok(device().written > 0, "the flash wrote nothing");
          assert.doesNotMatch(host.log(), /recorded as cut off/);
        } else {
          const ended = await Promise.race([host.exited, sleep(15000).then(() => null)]);
          assert.ok(ended, `did not end:\n${host.log()}`);
          assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: c.status, signal: null }, host.log());
          assert.equal(exit.sawUpdated, false, "the flash was not cut off");
          assert.equal(device().inUpdateMode, true, "the cut-off device left update mode");
          assert.match(host.log(), new RegExp(`the running flash is recorded as cut off \\(${c.cuts}\\)`));
          if (c.cuts === "interrupted") assert.match(host.log(), /the device may need another update/);
        }
        if (c.name.startsWith("SIG") || c.name.startsWith("two")) {
          assert.match(host.log(), /A firmware update is running: the program ends when it has ended\./);
        }
      } finally {
        stream.close();
        stop();
      }
    }),
  );
  await Promise.all(runs);
});

test("ending the browser host while no flash runs is at once", { skip: !hostProgram || !jlsimProgram }, async (t) => {
  for (const [name, act, status] of [
    ["SIGTERM", signal("SIGTERM"), 143],
    ["SIGHUP", signal("SIGHUP"), 129],
    ["SIGINT", signal("SIGINT"), 130],
    ["window.close", close({}), 0],
  ]) {
    await t.test(name, async () => {
      const { host, stop } = await startHost();
      try {
        await act(host);
        const ended = await Promise.race([host.exited, sleep(10000).then(() => null)]);
        assert.deepEqual(ended, { code: status, signal: null }, host.log());
        assert.doesNotMatch(host.log(), /A firmware update is running/);
      } finally {
        stop();
      }
    });
  }
});
