// Plug to flash start (UPDATING) and plug to UPDATED: `tolk-updater-cli
// watch body` against the window's backend (the browser host, driven the
// way the page drives it: its monitor's CONNECTED answered at once with the
// preparation and the update), taking turns in one run. Each side has a
// drive root of its own, so neither sees the other's devices. Prints every
// round and the medians; passes or fails nothing.
//   node bench/cli_watch_bench.mjs CLI HOST JLSIM [ROUNDS] [FLASH_MS]
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { startBrowserHost } from "../tests/support/browser_host.mjs";
import { openEvents, callCommand } from "../tests/support/event_stream.mjs";

const [cliProgram, hostProgram, jlsimProgram, roundsText = "7", flashText = "300"] = process.argv.slice(2);
const rounds = Number(roundsText);
const flashMs = flashText;
const root = mkdtempSync(join(tmpdir(), "tolk-bench-cli-"));
const sides = {};
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const now = () => performance.now();

function sideEnv(name) {
  return { ...process.env, TOLK_DRIVES: join(root, name, "drives"), XDG_STATE_HOME: join(root, name, "state"), TMPDIR: root, ASAN_OPTIONS: "detect_leaks=0" };
}
function jlsim(env, ...args) {
  execFileSync(jlsimProgram, args, { env });
}

// The command line: its JSON lines, each with the time it was read.
async function startCli() {
  const env = sideEnv("cli");
  const child = spawn(cliProgram, ["watch", "body", "--json"], { env, stdio: ["ignore", "pipe", "ignore"] });
  const lines = [];
  const waiters = new Set();
  createInterface({ input: child.stdout }).on("line", (line) => {
    lines.push({ at: now(), ...JSON.parse(line) });
    for (const waiter of [...waiters]) waiter();
  });
  const waitFor = (predicate, from) =>
    new Promise((resolve) => {
      const check = () => {
        const found = lines.slice(from).find(predicate);
        if (found) {
          waiters.delete(check);
          resolve(found.at);
        }
      };
      waiters.add(check);
      check();
    });
  await sleep(1000);  // its monitor's first scan
  return {
    env,
    async round() {
      const from = lines.length;
      const plugged = now();
      jlsim(env, "plug", "E", "body", "--duration-ms", flashMs);
      const start = await waitFor((l) => l.event === "status" && l.status === "UPDATING", from);
      const updated = await waitFor((l) => l.event === "status" && l.status === "UPDATED", from);
      return [start - plugged, updated - plugged];
    },
    stop: () => child.kill("SIGKILL"),
  };
}

// The window's backend behind the browser host, driven like the page.
async function startHost() {
  const env = sideEnv("host");
  const host = await startBrowserHost(hostProgram, { env });
  const stream = await openEvents(host.url);
  await callCommand(host.url, "guitar_korvel_monitor_start");
  await sleep(1000);
  const at = new Map();
  const seen = (status, from) => (events) => {
    const index = events.slice(from).findIndex((e) => e.name === "guitar_korvel:status" && e.payload === status);
    if (index < 0) return false;
    if (!at.has(`${status}${from}`)) at.set(`${status}${from}`, now());
    return true;
  };
  return {
    env,
    async round() {
      const from = stream.events.length;
      const plugged = now();
      jlsim(env, "plug", "E", "body", "--duration-ms", flashMs);
      await stream.wait(seen("CONNECTED", from), "CONNECTED");
      await callCommand(host.url, "guitar_korvel_prepare_update");
      const update = callCommand(host.url, "guitar_korvel_firmware_upgrade");
      await stream.wait(seen("UPDATING", from), "UPDATING");
      const start = at.get(`UPDATING${from}`);
      await stream.wait(seen("UPDATED", from), "UPDATED");
      const updated = at.get(`UPDATED${from}`);
      await update;
      return [start - plugged, updated - plugged];
    },
    stop: () => {
      stream.close();
      host.child.kill("SIGKILL");
    },
  };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

try {
  sides.host = await startHost();
  sides.cli = await startCli();
  const figures = { host: [], cli: [] };
  for (let round = 0; round < rounds; ++round) {
    for (const name of round % 2 ? ["cli", "host"] : ["host", "cli"]) {
      const [start, updated] = await sides[name].round();
      figures[name].push([start, updated]);
      console.log(`round ${round + 1} ${name.padEnd(4)} plug->UPDATING ${start.toFixed(0).padStart(5)} ms   plug->UPDATED ${updated.toFixed(0).padStart(5)} ms`);
      jlsim(sides[name].env, "unplug", "E");
      await sleep(700);
    }
  }
  console.log(`\nflash of ${flashMs} ms, ${rounds} rounds each, medians:`);
  for (const name of ["host", "cli"]) {
    const label = name === "host" ? "window's backend (browser host)" : "tolk-updater-cli watch";
    console.log(`  ${label.padEnd(32)} plug->UPDATING ${median(figures[name].map((f) => f[0])).toFixed(0).padStart(5)} ms   plug->UPDATED ${median(figures[name].map((f) => f[1])).toFixed(0).padStart(5)} ms`);
  }
} finally {
  for (const side of Object.values(sides)) side.stop();
  rmSync(root, { recursive: true, force: true });
}
