// The browser host with the stored (simulated) vendor library and devices
// plugged with jlsim, observed the way a page observes it: through the event
// stream, calling the same commands a page calls.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startBrowserHost } from "../support/browser_host.mjs";
import { openEvents, callCommand as call } from "../support/event_stream.mjs";

const hostProgram = process.env.TOLK_UPDATER_WEB;
const jlsimProgram = process.env.JLSIM;

async function startHost() {
  const root = mkdtempSync(join(tmpdir(), "tolk-e2e-"));
  const env = { TOLK_DRIVES: join(root, "drives"), TMPDIR: root, XDG_STATE_HOME: join(root, "state") };
  const host = await startBrowserHost(hostProgram, { env });
  const jlsim = (...args) => execFileSync(jlsimProgram, args, { env: { ...process.env, ...env } });
  const stop = () => {
    host.child.kill("SIGKILL");
    rmSync(root, { recursive: true, force: true });
  };
  return { address: host.url, jlsim, stop };
}

const named = (platform, events) => events.filter((e) => e.name.startsWith(`${platform}:`));
const statuses = (platform, events) =>
  named(platform, events).filter((e) => e.name === `${platform}:status`).map((e) => e.payload);
const has = (platform, state) => (events) => statuses(platform, events).includes(state);

test("a guitar body is seen, flashed with every percentage, and ends UPDATED", { skip: !hostProgram }, async () => {
  const { address, jlsim, stop } = await startHost();
  const stream = await openEvents(address);
  try {
    jlsim("plug", "E", "body", "--duration-ms", "400");
    assert.deepEqual(await call(address, "guitar_korvel_monitor_start"), { status: 200, answer: null });
    await stream.wait(has("guitar_korvel", "CONNECTED"), '"CONNECTED"');

    const before = stream.events.length;
    // The update's answer comes when the update has ended.
    assert.deepEqual(await call(address, "guitar_korvel_firmware_upgrade"), { status: 200, answer: null });
    await stream.wait(has("guitar_korvel", "UPDATED"), '"UPDATED"');

    const update = named("guitar_korvel", stream.events.slice(before));
    const firstStatus = update.findIndex((e) => e.name === "guitar_korvel:status");
    assert.equal(update[firstStatus].payload, "UPDATING");
    const progress = update.filter((e) => e.name === "guitar_korvel:update_progress").map((e) => e.payload);
    // The simulator reports 0 and then every 2 %, each as one event, in order.
    assert.deepEqual(progress, Array.from({ length: 51 }, (_, i) => i * 2));
    const lastProgress = update.findLastIndex((e) => e.name === "guitar_korvel:update_progress");
    const updated = update.findIndex((e) => e.payload === "UPDATED");
    assert.ok(firstStatus < update.findIndex((e) => e.name.endsWith(":update_progress")), "UPDATING comes first");
    assert.ok(lastProgress < updated, "UPDATED comes after the last percentage");
    // No event of the receiver's family on the way.
    assert.deepEqual(named("guitar_korvel_dongle", stream.events), []);
  } finally {
    stream.close();
    stop();
  }
});

test("a failing receiver ends FAILED_DEVICE_DISCONNECTED, then the monitor says FAILED_DEVICE_CONNECTED", { skip: !hostProgram }, async () => {
  const { address, jlsim, stop } = await startHost();
  const stream = await openEvents(address);
  try {
    jlsim("plug", "F", "receiver", "--fail-at", "40", "--duration-ms", "300");
    await call(address, "guitar_korvel_dongle_monitor_start");
    await stream.wait(has("guitar_korvel_dongle", "CONNECTED"), '"CONNECTED"');

    const before = stream.events.length;
    assert.deepEqual(await call(address, "guitar_korvel_dongle_firmware_upgrade"), { status: 200, answer: null });
    await stream.wait(has("guitar_korvel_dongle", "FAILED_DEVICE_CONNECTED"), '"FAILED_DEVICE_CONNECTED"');

    const after = named("guitar_korvel_dongle", stream.events.slice(before)).map((e) => e.payload);
    const failed = after.indexOf("FAILED_DEVICE_DISCONNECTED");
    assert.ok(failed > 0, `FAILED_DEVICE_DISCONNECTED in ${JSON.stringify(after)}`);
    // The page's progress is reset right before the failure state.
    assert.equal(after[failed - 1], 0);
    const reported = after.slice(0, failed - 1).filter((value) => typeof value === "number");
    assert.equal(Math.max(...reported), 40, "progress ran up to the failure point and no further");
    assert.equal(after[after.length - 1], "FAILED_DEVICE_CONNECTED");

    // Unplugged: the monitor reports the failed device as gone.
    jlsim("unplug", "F");
    await stream.wait(
      (events) => statuses("guitar_korvel_dongle", events).at(-1) === "FAILED_DEVICE_DISCONNECTED",
      'the monitor\'s "FAILED_DEVICE_DISCONNECTED"',
    );
  } finally {
    stream.close();
    stop();
  }
});
