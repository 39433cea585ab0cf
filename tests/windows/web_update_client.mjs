// Drives the browser host like the page does, for one guitar-body update:
// opens the event stream, prepares, starts the body monitor, waits for
// "CONNECTED", updates, and checks the events up to "UPDATED"; then closes
// the window.   node web_update_client.mjs http://127.0.0.1:PORT
const origin = process.argv[2];
if (!origin) {
  console.error("usage: web_update_client.mjs ORIGIN");
  process.exit(2);
}

const events = [];
let notify = () => {};

function fail(message) {
  console.error(`FAIL: ${message}`);
  console.error(`events: ${JSON.stringify(events)}`);
  process.exit(1);
}

async function openEvents() {
  const response = await fetch(`${origin}/ipc/events`);
  if (!response.ok) fail(`event stream: HTTP ${response.status}`);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  let opened;
  const open = new Promise((resolve) => (opened = resolve));
  (async () => {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffer += decoder.decode(value, { stream: true });
      let end;
      while ((end = buffer.indexOf("\n\n")) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        if (block.startsWith(": open")) opened();
        const name = /^event: (.*)$/m.exec(block)?.[1];
        const data = /^data: (.*)$/m.exec(block)?.[1];
        if (name !== undefined && data !== undefined) {
          events.push({ name, payload: JSON.parse(data) });
          notify();
        }
      }
    }
  })().catch(() => {});
  await open;
}

async function call(command, timeoutMs) {
  const response = await fetch(`${origin}/ipc/${command}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: "{}",
    signal: AbortSignal.timeout(timeoutMs),
  });
  const answer = await response.json();
  if (response.status !== 200 || answer !== null) fail(`${command}: HTTP ${response.status} ${JSON.stringify(answer)}`);
}

function waitFor(predicate, what, timeoutMs) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => fail(`no ${what} within ${timeoutMs} ms`), timeoutMs);
    notify = () => {
      if (predicate()) {
        clearTimeout(timer);
        resolve();
      }
    };
    notify();
  });
}

const status = (state) => (e) => e.name === "guitar_korvel:status" && e.payload === state;

await openEvents();
await call("guitar_korvel_prepare_update", 30000);
await call("guitar_korvel_monitor_start", 30000);
await waitFor(() => events.some(status("CONNECTED")), '"CONNECTED"', 60000);
await call("guitar_korvel_firmware_upgrade", 120000);
await waitFor(() => events.some(status("UPDATED")), '"UPDATED"', 10000);

const connected = events.findIndex(status("CONNECTED"));
const updating = events.findIndex(status("UPDATING"));
const updated = events.findIndex(status("UPDATED"));
if (!(connected >= 0 && connected < updating && updating < updated)) fail("statuses out of order");
const progress = events
  .slice(updating + 1, updated)
  .filter((e) => e.name === "guitar_korvel:update_progress")
  .map((e) => e.payload);
if (progress.length === 0) fail("no progress events");
if (progress.at(-1) !== 100) fail(`last progress ${progress.at(-1)}`);
if (progress.some((p, i) => !Number.isInteger(p) || p < 0 || (i > 0 && p < progress[i - 1]))) {
  fail(`progress not rising: ${progress}`);
}
if (events.slice(updating + 1, updated).some((e) => e.name === "guitar_korvel:status")) {
  fail("a status between UPDATING and UPDATED");
}
console.log(`statuses: CONNECTED, UPDATING, UPDATED; progress: ${progress.join(" ")}`);

// Closing the window ends the host (status 0); the answer may never come.
await fetch(`${origin}/window/window.close`, {
  method: "POST",
  headers: { "Content-Type": "application/json" },
  body: "{}",
  signal: AbortSignal.timeout(5000),
}).catch(() => {});
process.exit(0);
