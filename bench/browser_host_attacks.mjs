// Figures of seven attacks on the browser host program, each on a fresh
// host: smuggled requests, requests without the launch's token, deep JSON,
// bodies and headers without bounds, clients that hold threads, streams
// that do not read, and a flood of slow-header clients. Loopback only;
// every loop is bounded.
//
//   node bench/browser_host_attacks.mjs PROGRAM [ATTACK-NUMBER...]
//
// With numbers, only those attacks run (e.g. 7: the flood alone).
// Prints one line per attack; it passes or fails nothing (the attack suite
// in tests/shell/http/ does).
import {
  exchange as rawExchange,
  holdOpen as rawHoldOpen,
  sleep,
  slowHeaderFlood,
  startAttackedHost,
} from "../tests/support/raw_http.mjs";

const program = process.argv[2];
if (!program) {
  console.error("usage: browser_host_attacks.mjs PROGRAM");
  process.exit(2);
}
const MiB = 1024 * 1024;
const chosen = process.argv.slice(3);

async function startHost() {
  const host = await startAttackedHost(program);
  return { ...host, auth: host.token ? `Authorization: Bearer ${host.token}\r\n` : "" };
}
const exchange = (host, parts, timeoutMs = 5000) => rawExchange(host.port, parts, timeoutMs);
const holdOpen = (host, text, options) => {
  const held = rawHoldOpen(host.port, text, options);
  return { socket: held.socket, received: held.text };
};

const figures = {};
async function attack(name, run) {
  if (chosen.length && !chosen.includes(name.split(" ")[0])) return;
  const host = await startHost();
  try {
    figures[name] = await run(host);
  } catch (error) {
    figures[name] = `error: ${error.message}`;
  } finally {
    host.stop();
  }
  console.log(`${name}: ${figures[name]}`);
}

await attack("1 smuggling", async (host) => {
  const events = holdOpen(host, host.request("GET", "/ipc/events"));
  await sleep(300);
  const inner = host.request("POST", "/event/smuggled", { body: "1" });
  const vehicles = [
    host.request("POST", "/event/x", { host: "evil.example", body: inner }),
    `POST /event/x HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\n${host.auth}Content-Type: text/plain\r\nContent-Length: ${inner.length}\r\n\r\n${inner}`,
    `GET / HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\n${host.auth}Content-Length: ${inner.length}\r\n\r\n${inner}`,
  ];
  const head = host.request("POST", "/event/x", { host: "evil.example", body: "" });
  vehicles.push(head.replace("\r\n\r\n", `\r\nX-Pad: ${"p".repeat(4096 - head.length - 9)}\r\n\r\n`) + inner);
  for (const vehicle of vehicles) await exchange(host, [vehicle], 2000);
  await sleep(300);
  const reached = events.received().split("event: smuggled").length - 1;
  events.socket.destroy();
  return `${reached} of ${vehicles.length} smuggled requests reached the bridge (through 403, 415, a GET with a body, byte 4096)`;
});

await attack("2 no token", async (host) => {
  const plain = `POST /ipc/rslog HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{"content":"x"}`;
  const answer = await exchange(host, [plain]);
  const page = await exchange(host, [`GET / HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\n\r\n`]);
  return `a command without the token: ${answer.statuses}; the page without it: ${page.statuses}`;
});

await attack("3 deep JSON", async (host) => {
  const results = [];
  for (const body of ["[".repeat(30000) + "]".repeat(30000), '{"a":'.repeat(30000) + "1" + "}".repeat(30000)]) {
    const answer = await exchange(host, [host.request("POST", "/event/x", { body })]);
    await sleep(300);
    results.push(`${answer.statuses.join("+") || "no answer"}${host.alive() ? "" : " (host ended)"}`);
    if (!host.alive()) break;
  }
  return `POST /event/x with 30,000 levels: ${results.join("; ")}`;
});

await attack("4 unbounded bodies and headers", async (host) => {
  const start = host.rss();
  const parts = [`POST /event/x HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\n${host.auth}Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n`];
  const chunk = Buffer.alloc(MiB, 0x20);
  for (let i = 0; i < 100; i++) parts.push(`${MiB.toString(16)}\r\n`, chunk, "\r\n");
  parts.push('1\r\n1\r\n0\r\n\r\n');
  const chunked = await exchange(host, parts, 30000);
  const afterChunked = host.rss("VmHWM");
  const unframed = await exchange(host, [`POST /event/x HTTP/1.0\r\nHost: 127.0.0.1:${host.port}\r\n${host.auth}Content-Type: application/json\r\n\r\n`, ...Array(100).fill(chunk)], 30000);
  const afterUnframed = host.rss("VmHWM");
  const fields = Array.from({ length: 6000 }, (_, i) => `X-Big${i}: ${"b".repeat(8192)}\r\n`);
  const many = await exchange(host, [`GET / HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\n${host.auth}`, ...fields, "\r\n"], 30000);
  const afterFields = host.rss("VmHWM");
  return `100 MB chunked: ${chunked.statuses.join("+") || "no answer"}, peak RSS ${start} -> ${afterChunked} MB; ` +
    `100 MB without a length: ${unframed.statuses.join("+") || "no answer"}, peak ${afterUnframed} MB; ` +
    `6,000 fields of 8 kB: ${many.statuses.join("+") || "no answer"}, peak ${afterFields} MB`;
});

await attack("5 held threads", async (host) => {
  const holders = [];
  for (let i = 0; i < 64; i++) holders.push(holdOpen(host, host.request("GET", "/ipc/events")));
  for (let i = 0; i < 70; i++) holders.push(holdOpen(host, `GET / HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\n`));
  await sleep(500);
  const page = await exchange(host, [host.request("GET", "/")], 5000);
  const call = await exchange(host, [host.request("POST", "/ipc/rslog", { body: '{"content":"x"}' })], 5000);
  const refused = holders.slice(0, 64).filter((h) => / 503 /.test(h.received())).length;
  for (const holder of holders) holder.socket.destroy();
  const show = (a) => (a.statuses.length ? `${a.statuses[0]} in ${a.ms.toFixed(0)} ms` : `no answer within ${a.ms.toFixed(0)} ms`);
  return `64 streams asked for (${refused} refused with 503) and 70 slow clients: GET / ${show(page)}, a bridge call ${show(call)}`;
});

await attack("6 streams that do not read", async (host) => {
  const stalled = [];
  for (let i = 0; i < 20; i++) stalled.push(holdOpen(host, host.request("GET", "/ipc/events"), { read: false }));
  await sleep(500);
  const before = host.rss();
  const payload = `"${"a".repeat(MiB - 100)}"`;
  for (let i = 0; i < 30; i++) await exchange(host, [host.request("POST", "/event/big", { body: payload })], 10000);
  await sleep(1000);
  const after = host.rss();
  const peak = host.rss("VmHWM");
  for (const s of stalled) s.socket.destroy();
  return `20 streams asked for that do not read, 30 events of 1 MB: RSS ${before} -> ${after} MB (peak ${peak} MB)`;
});

await attack("7 slow-header flood", async (host) => {
  // 1,000 clients that never finish their heads and come back whenever they
  // are closed; a page request every 250 ms for 25 s.
  const flooding = slowHeaderFlood(host.port, { clients: 1000 });
  await flooding.started;
  await sleep(500);
  const times = [];
  const started = Date.now();
  while (Date.now() - started < 25000) {
    const answer = await exchange(host, [host.request("GET", "/")], 5000);
    times.push(answer.statuses.length === 1 && answer.statuses[0] === 200 ? answer.ms : Infinity);
    await sleep(250);
  }
  const made = await flooding.stop();
  const within = times.filter((ms) => ms <= 1000).length;
  const answered = times.filter(Number.isFinite);
  const slowest = answered.length ? Math.max(...answered).toFixed(0) : "-";
  return `1,000 slow-header clients (${made} connections in all): ${within} of ${times.length} page requests answered within 1 s, ` +
    `${answered.length} answered at all, the slowest in ${slowest} ms; host ${host.alive() ? "running" : "ended"}, peak RSS ${host.rss("VmHWM")} MB`;
});
