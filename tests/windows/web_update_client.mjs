// Drives the browser host like the page does, for one guitar-body update:
// opens the event stream, prepares, starts the body monitor, waits for
// "CONNECTED", updates, and checks the events up to "UPDATED"; then closes
// the window.   node web_update_client.mjs http://127.0.0.1:PORT/?token=TOKEN
import { openEvents, callCommand, post } from "../support/event_stream.mjs";

const address = process.argv[2];
if (!address) {
  console.error("usage: web_update_client.mjs ADDRESS (as the browser host printed it)");
  process.exit(2);
}

let stream;

function fail(message) {
  console.error(`FAIL: ${message}`);
  console.error(`events: ${JSON.stringify(stream?.events ?? [])}`);
  process.exit(1);
}

async function call(command, timeoutMs) {
  const { status, answer } = await callCommand(address, command, timeoutMs);
  if (status !== 200 || answer !== null) fail(`${command}: HTTP ${status} ${JSON.stringify(answer)}`);
}

const waitFor = (predicate, what, timeoutMs) =>
  stream.wait(() => predicate(), what, timeoutMs).catch((error) => fail(error.message));

const status = (state) => (e) => e.name === "guitar_korvel:status" && e.payload === state;

stream = await openEvents(address);
const events = stream.events;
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
await post(address, "/window/window.close", {}, 5000).catch(() => {});
process.exit(0);
