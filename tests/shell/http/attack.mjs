// Attacks the browser host program from outside, as a hostile local program
// or web page would, over loopback only. Every loop is bounded in count and
// time and every attack stops by itself. Prints the figures (requests tried,
// answers by status, peak memory, slowest probe) and fails when the host
// gives way.
//
//   node attack.mjs PROGRAM [--report-only]
//
// --report-only prints the figures without failing (to measure a build
// that is known to give way).
import { connect } from "node:net";
import { exchange as rawExchange, holdOpen, sleep, slowHeaderFlood, startAttackedHost } from "../../support/raw_http.mjs";

const program = process.argv[2];
const reportOnly = process.argv.includes("--report-only");
if (!program) {
  console.error("usage: attack.mjs PROGRAM [--report-only]");
  process.exit(2);
}

const KiB = 1024;
const MiB = 1024 * KiB;
const statuses = new Map(); // answer status (or "closed", "timeout") -> count
let tried = 0;
let slowestProbeMs = 0;
const failures = [];

function check(ok, what) {
  if (!ok) failures.push(what);
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
}

// ---- the host under attack -------------------------------------------------

const host = await startAttackedHost(program);
const { port, token, request } = host;
const alive = host.alive;
const memory = host.rss;
const startRssMb = memory("VmRSS");
const HOST = `127.0.0.1:${port}`;
const AUTH = token ? `Authorization: Bearer ${token}\r\n` : "";

// One counted exchange: its answers go into the figures.
async function exchange(parts, { timeoutMs = 5000 } = {}) {
  const answer = await rawExchange(port, parts, timeoutMs);
  tried += 1;
  const key = answer.statuses.length ? answer.statuses.join("+") : answer.closed ? "closed" : "timeout";
  statuses.set(key, (statuses.get(key) ?? 0) + 1);
  return answer;
}

// An event stream on a raw socket; opened() waits for its first comment.
// `stalled`: the stream reads its head and first comment, then nothing more.
function watchEvents({ stalled = false } = {}) {
  const stream = holdOpen(port, request("GET", "/ipc/events"), stalled ? { pauseAfter: ": open\n\n" } : {});
  const opened = async () => {
    for (let i = 0; i < 100 && !stream.text().includes(": open") && !stream.closed(); i++) await sleep(20);
    return stream.text().includes(": open");
  };
  return { ...stream, opened };
}

// A probe: the entry document, timed.
async function probe() {
  const answer = await exchange([request("GET", "/")], { timeoutMs: 5000 });
  slowestProbeMs = Math.max(slowestProbeMs, answer.ms);
  return answer;
}

const nested = (depth) => "[".repeat(depth) + "1" + "]".repeat(depth);

// ---- 1. request smuggling --------------------------------------------------

async function smuggling() {
  const events = watchEvents();
  await events.opened();
  const smuggled = request("POST", "/event/smuggled", { body: "1" });
  const vehicles = {
    "403 (foreign Host)": (inner) => request("POST", "/event/x", { host: "evil.example", body: inner }),
    "403 (no token)": (inner) => request("POST", "/event/x", { auth: false, body: inner }),
    "403 (foreign Origin)": (inner) => request("POST", "/event/x", { headers: "Origin: http://evil.example\r\n", body: inner }),
    "415 (text/plain)": (inner) =>
      `POST /event/x HTTP/1.1\r\nHost: ${HOST}\r\n${AUTH}Content-Type: text/plain\r\nContent-Length: ${inner.length}\r\n\r\n${inner}`,
    "GET with a body": (inner) => `GET / HTTP/1.1\r\nHost: ${HOST}\r\n${AUTH}Content-Length: ${inner.length}\r\n\r\n${inner}`,
  };
  for (const [name, wrap] of Object.entries(vehicles)) {
    const whole = wrap(smuggled);
    // One write; the carried request split over writes; the head apart from the body.
    const ways = {
      "one write": [whole],
      "split writes": [whole.slice(0, whole.length - 20), 50, whole.slice(whole.length - 20)],
      "head and body apart": [whole.slice(0, whole.indexOf("\r\n\r\n") + 4), 50, whole.slice(whole.indexOf("\r\n\r\n") + 4)],
    };
    for (const [how, parts] of Object.entries(ways)) {
      const answer = await exchange(parts, { timeoutMs: 3000 });
      check(answer.statuses.length <= 1 && answer.closed, `smuggling through ${name}, ${how}: one answer (${answer.statuses}) and closed`);
    }
  }
  // The carried request starts exactly at byte 4096 of one write.
  const head = request("POST", "/event/x", { host: "evil.example", body: "" });
  const padded = head.replace("\r\n\r\n", `\r\nX-Pad: ${"p".repeat(4096 - head.length - 9)}\r\n\r\n`);
  const at4096 = padded + smuggled;
  const boundary = await exchange([at4096], { timeoutMs: 3000 });
  check(padded.length === 4096 && boundary.statuses.length <= 1 && boundary.closed, `a second request at byte ${padded.length}: one answer (${boundary.statuses}) and closed`);
  await sleep(300);
  check(!events.text().includes("event: smuggled"), "no smuggled request reached the bridge");
  events.socket.destroy();
}

// ---- 2. the secret ---------------------------------------------------------

async function secret() {
  const wrong = token ? token.replace(/.$/, (c) => (c === "0" ? "1" : "0")) : "0".repeat(32);
  const ways = {
    none: "",
    wrong: `Authorization: Bearer ${wrong}\r\n`,
    "wrong cookie": `Cookie: tolk_token_${port}=${wrong}\r\n`,
  };
  const endpoints = [
    ["GET", "/", undefined],
    ["GET", "/imgs/logo_tolk.svg", undefined],
    ["GET", "/ipc/events", undefined],
    ["POST", "/ipc/rslog", '{"content":"x"}'],
    ["POST", "/window/window.inner_size", "{}"],
    ["POST", "/event/x", "1"],
  ];
  let refused = 0;
  let total = 0;
  for (const [way, header] of Object.entries(ways)) {
    for (const [method, path, body] of endpoints) {
      const answer = await exchange([request(method, path, { auth: false, headers: header, body })], { timeoutMs: 2000 });
      total += 1;
      if (answer.statuses.length === 1 && answer.statuses[0] === 403 && answer.closed) refused += 1;
      else console.log(`     ${way} ${method} ${path}: ${answer.statuses} closed=${answer.closed}`);
    }
  }
  check(refused === total, `requests without the secret refused with 403 and closed: ${refused} of ${total}`);
  const own = await exchange([request("GET", "/")]);
  check(own.statuses[0] === 200, `with the secret: ${own.statuses}`);
}

// ---- 3. limits -------------------------------------------------------------

// A request whose head is exactly `size` bytes (request line to blank line).
function headOfSize(size, fields = 0) {
  let extra = "";
  for (let i = 0; i < fields; i++) extra += `X-F${i}: v\r\n`;
  const base = request("GET", "/", { headers: extra + "X-Pad: \r\n" });
  return base.replace("X-Pad: ", `X-Pad: ${"p".repeat(size - base.length)}`);
}

function chunked(path, payload, chunkSize = 64 * KiB) {
  const parts = [`POST ${path} HTTP/1.1\r\nHost: ${HOST}\r\n${AUTH}Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n`];
  for (let offset = 0; offset < payload.length; offset += chunkSize) {
    const chunk = payload.subarray(offset, offset + chunkSize);
    parts.push(Buffer.concat([Buffer.from(`${chunk.length.toString(16)}\r\n`), chunk, Buffer.from("\r\n")]));
  }
  parts.push("0\r\n\r\n");
  return parts;
}

// A JSON string payload of exactly `size` bytes.
const jsonOfSize = (size) => Buffer.from(`"${"a".repeat(size - 2)}"`);

async function limits() {
  const expect = async (what, parts, want, { closed = true, timeoutMs = 5000 } = {}) => {
    const answer = await exchange(parts, { timeoutMs });
    const ok = answer.statuses.length === 1 && answer.statuses[0] === want && (!closed || answer.closed);
    check(ok, `${what}: ${want} expected, got ${answer.statuses.join("+") || (answer.closed ? "closed" : "nothing")} in ${answer.ms.toFixed(0)} ms`);
    return answer;
  };
  await expect("head of 16 KiB", [headOfSize(16 * KiB)], 200);
  await expect("head of 16 KiB + 1", [headOfSize(16 * KiB + 1)], 431);
  // Host, Authorization and X-Pad are fields too.
  await expect("100 header fields", [headOfSize(2 * KiB, 100 - 2 - (token ? 1 : 0))], 200);
  await expect("101 header fields", [headOfSize(2 * KiB, 101 - 2 - (token ? 1 : 0))], 431);
  const manyFields = Array.from({ length: 6000 }, (_, i) => `X-Big${i}: ${"b".repeat(8 * KiB)}\r\n`);
  await expect("6,000 header fields of 8 kB", [request("GET", "/").replace("\r\n\r\n", "\r\n"), ...manyFields, "\r\n"], 431);

  await expect("chunked body of 1 MiB", chunked("/event/big", jsonOfSize(MiB)), 200);
  await expect("chunked body of 1 MiB + 1", chunked("/event/big", jsonOfSize(MiB + 1)), 413);
  const hundredMb = chunked("/event/big", Buffer.alloc(100 * MiB, 0x61), MiB);
  await expect("chunked body of 100 MB", hundredMb, 413, { timeoutMs: 20000 });
  await expect("Content-Length of 1 MiB + 1", [request("POST", "/event/big", { body: jsonOfSize(MiB + 1).toString() })], 413);
  await expect("POST without a length", [`POST /event/x HTTP/1.1\r\nHost: ${HOST}\r\n${AUTH}Content-Type: application/json\r\n\r\n1`], 411);

  // Headers that never end: closed 2 s after the connection was made.
  const slow = await exchange([`GET / HTTP/1.1\r\nHost: ${HOST}\r\n`, ...Array.from({ length: 30 }, () => [250, "X-Slow: 1\r\n"]).flat()], {
    timeoutMs: 8000,
  });
  check(slow.closed && slow.ms > 1500 && slow.ms < 4000, `headers still coming after 2 s: closed after ${slow.ms.toFixed(0)} ms`);
}

// ---- 4. nesting (last of the single requests: it crashed hosts before) ------

async function nesting() {
  const expect = async (what, parts, want) => {
    const answer = await exchange(parts);
    check(answer.statuses.length === 1 && answer.statuses[0] === want && answer.closed,
      `${what}: ${want} expected, got ${answer.statuses.join("+") || (answer.closed ? "closed" : "nothing")}`);
    return answer;
  };
  for (const path of ["/ipc/rslog", "/window/window.inner_size", "/event/x"]) {
    await expect(`64 levels of nesting, ${path}`, [request("POST", path, { body: `{"content":${nested(63)}}` })], path === "/ipc/rslog" ? 400 : 200);
    const deep = await expect(`65 levels of nesting, ${path}`, [request("POST", path, { body: `{"content":${nested(64)}}` })], 400);
    const deeper = await expect(`30,000 levels of nesting, ${path}`, [request("POST", path, { body: nested(30000) })], 400);
    check(/nested deeper than 64/.test(deep.text + deeper.text), `the reason names the nesting limit (${path})`);
  }

}

// ---- 5. connections --------------------------------------------------------

async function connections() {
  const streams = [];
  for (let i = 0; i < 8; i++) streams.push(watchEvents());
  const opened = await Promise.all(streams.map((s) => s.opened()));
  check(opened.every(Boolean), `8 event streams open: ${opened.filter(Boolean).length}`);
  const ninth = await exchange([request("GET", "/ipc/events")], { timeoutMs: 3000 });
  check(ninth.statuses[0] === 503 && ninth.closed, `a ninth stream: ${ninth.statuses}`);

  // 200 more streams and 100 slow clients hold on while probes come.
  const holders = [];
  for (let i = 0; i < 200; i++) holders.push(watchEvents());
  for (let i = 0; i < 100; i++) {
    const socket = connect(port, "127.0.0.1");
    socket.on("error", () => {});
    socket.write(`GET / HTTP/1.1\r\nHost: ${HOST}\r\n`);
    holders.push({ socket });
  }
  await sleep(500);
  // Every probe is answered (within the 5 s a probe waits); how fast is
  // printed as "slowest probe", not asserted: a loaded machine is slow.
  let answered = 0;
  let slowest = 0;
  for (let i = 0; i < 10; i++) {
    const answer = await probe();
    if (answer.statuses[0] === 200) answered += 1;
    slowest = Math.max(slowest, answer.ms);
    await sleep(100);
  }
  const call = await exchange([request("POST", "/ipc/rslog", { body: '{"content":"x"}' })], { timeoutMs: 5000 });
  slowestProbeMs = Math.max(slowestProbeMs, call.ms);
  check(answered === 10 && call.statuses[0] === 200,
    `with 208 streams asked for and 100 slow clients: ${answered} of 10 probes answered (the slowest in ${slowest.toFixed(0)} ms), a bridge call ${call.statuses[0] === 200 ? "answered" : "not answered"} in ${call.ms.toFixed(0)} ms`);
  for (const holder of [...holders, ...streams]) holder.socket.destroy();
  await sleep(300);
}

// ---- 6. a slow-header flood ------------------------------------------------

async function flood() {
  // 1,000 clients that never finish their heads, coming back whenever the
  // host closes them: more than the host's connection slots.
  const flooding = slowHeaderFlood(port, { clients: 1000 });
  await flooding.started;
  await sleep(500);
  let answered = 0;
  let asked = 0;
  let slowest = 0;
  // Over 5 s: longer than the host gives a head.
  for (let i = 0; i < 20; i++) {
    const answer = await exchange([request("GET", "/")], { timeoutMs: 5000 });
    asked += 1;
    if (answer.statuses.length === 1 && answer.statuses[0] === 200) answered += 1;
    slowest = Math.max(slowest, answer.ms);
    await sleep(250);
  }
  const made = await flooding.stop();
  slowestProbeMs = Math.max(slowestProbeMs, slowest);
  check(answered === asked,
    `1,000 slow-header clients (${made} connections): ${answered} of ${asked} page requests answered, the slowest in ${slowest.toFixed(0)} ms`);
  await sleep(300);
}

// ---- 7. event queues -------------------------------------------------------

// A stream that stops reading once it is open. The streams of the checks
// before hold their slots until the host notices that they went (its next
// keep-alive write fails): asked for again until a slot is free.
async function stalledStream() {
  for (let attempt = 0; attempt < 40; attempt++) {
    const stream = watchEvents({ stalled: true });
    if (await stream.opened()) return stream;
    stream.socket.destroy();
    await sleep(250);
  }
  return null;
}

async function queues() {
  const stalled = [];
  for (let i = 0; i < 8; i++) stalled.push(await stalledStream());
  check(stalled.every(Boolean), `8 streams that stop reading opened before the events: ${stalled.filter(Boolean).length}`);
  if (!stalled.every(Boolean)) {
    for (const s of stalled) s?.socket.destroy();
    return;
  }
  // 16 events of 1 MB: more than the kernel's socket buffers and the 1 MiB
  // queue of each stream take. The host's memory is read after each one:
  // queues without a cap would hold all of it (8 x 16 MB, less what the
  // kernel holds) until the host's 30 s write time runs out.
  const before = memory("VmRSS");
  let peak = before;
  const payload = jsonOfSize(MiB - 64).toString();
  let sent = 0;
  for (let i = 0; i < 16; i++) {
    const answer = await exchange([request("POST", "/event/big", { body: payload })], { timeoutMs: 5000 });
    if (answer.statuses[0] === 200) sent += 1;
    peak = Math.max(peak, memory("VmRSS"));
  }
  // A stream that fell more than 1 MiB behind was closed by the host: a new one opens.
  const fresh = watchEvents();
  const reopened = await fresh.opened();
  check(reopened && peak - before < 64,
    `8 streams that do not read, ${sent} events of 1 MB: a new stream ${reopened ? "opens" : "is refused"}; RSS ${before} MB, at most ${peak} MB meanwhile`);
  for (const s of [...stalled, fresh]) s.socket.destroy();
}

// ---- run -------------------------------------------------------------------

const deadline = setTimeout(() => {
  console.error("the attack suite ran out of time");
  host.stop();
  process.exit(1);
}, 170000);

for (const [name, attack] of Object.entries({ smuggling, secret, limits, connections, flood, queues, nesting })) {
  if (!alive()) break;
  console.log(`-- ${name}`);
  await attack();
  check(alive(), `the host is still running after the ${name} attacks`);
}
const last = await probe();
check(last.statuses[0] === 200, `a last probe: ${last.statuses}`);
const peakRssMb = memory("VmHWM");
host.stop();
await host.exited;
clearTimeout(deadline);

console.log("-- figures");
console.log(`requests tried: ${tried}`);
console.log(`answers by status: ${[...statuses].sort().map(([k, v]) => `${k}: ${v}`).join(", ")}`);
console.log(`RSS at start: ${startRssMb} MB; peak RSS: ${peakRssMb} MB`);
console.log(`slowest probe: ${slowestProbeMs.toFixed(0)} ms`);
console.log(`failed checks: ${failures.length}`);
process.exit(failures.length && !reportOnly ? 1 : 0);
