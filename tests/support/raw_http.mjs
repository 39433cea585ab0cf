// Raw HTTP/1.1 over loopback sockets, for attacking the browser host
// program: bytes exactly as written (split, paused, malformed), answers
// as they come back, and the host's memory from /proc.
import { once } from "node:events";
import { connect } from "node:net";
import { readFileSync } from "node:fs";
import { spawn } from "node:child_process";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";
import { performance } from "node:perf_hooks";

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/**
 * Starts the host program on a free port: { port, token, request(), rss(),
 * alive(), stop(), exited }. An address without a token is accepted too, so
 * that builds from before the token can be measured. request(method, path,
 * { body, headers, auth, host }) builds one request (with the token's
 * Authorization header unless auth is false; a JSON body with its length).
 */
export async function startAttackedHost(program) {
  const child = spawn(program, ["--port", "0"], {
    stdio: ["ignore", "ignore", "pipe"],
    env: {
      ...process.env,
      TOLK_LOG: "off",
      // A small quarantine, so that the sanitizer build's RSS shows what the host holds.
      ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ? process.env.ASAN_OPTIONS + ":" : ""}detect_leaks=0:quarantine_size_mb=16`,
    },
  });
  const exited = once(child, "exit");
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  for (let i = 0; i < 400; i++) {
    const found = /^http:\/\/127\.0\.0\.1:(\d+)\/(?:\?token=([0-9a-f]{32}))?\r?$/m.exec(stderr);
    if (found) {
      const port = Number(found[1]);
      const token = found[2] ?? "";
      const authorization = token ? `Authorization: Bearer ${token}\r\n` : "";
      return {
        port,
        token,
        exited,
        request: (method, path, { body, headers = "", auth = true, host = `127.0.0.1:${port}` } = {}) =>
          `${method} ${path} HTTP/1.1\r\nHost: ${host}\r\n${auth ? authorization : ""}${headers}` +
          (body === undefined
            ? "\r\n"
            : `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`),
        // Resident memory now ("VmRSS") or at its peak ("VmHWM"), in MB.
        rss: (field = "VmRSS") => {
          try {
            const status = readFileSync(`/proc/${child.pid}/status`, "utf8");
            return Math.round(Number(new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(status)[1]) / 1024);
          } catch {
            return NaN;
          }
        },
        alive: () => child.exitCode === null && child.signalCode === null,
        stop: () => child.kill("SIGKILL"),
      };
    }
    await sleep(50);
  }
  child.kill("SIGKILL");
  throw new Error(`the host printed no address:\n${stderr}`);
}

/**
 * Sends `parts` (strings or Buffers; a number is a pause in ms) on a new
 * connection and collects what comes back until the host closes or
 * `timeoutMs` passed: { text, closed, statuses, ms }.
 */
export async function exchange(port, parts, timeoutMs = 5000) {
  const started = performance.now();
  const socket = connect(port, "127.0.0.1");
  socket.on("error", () => {});
  await once(socket, "connect").catch(() => {});
  const chunks = [];
  let closed = false;
  socket.on("data", (chunk) => chunks.push(chunk));
  const ended = new Promise((done) => socket.on("close", () => ((closed = true), done())));
  (async () => {
    for (const part of parts) {
      if (closed) break;
      if (typeof part === "number") await sleep(part);
      else if (!socket.write(part)) await Promise.race([once(socket, "drain"), ended]);
    }
  })().catch(() => {});
  await Promise.race([ended, sleep(timeoutMs)]);
  socket.destroy();
  const text = Buffer.concat(chunks).toString("latin1");
  const statuses = [...text.matchAll(/HTTP\/1\.[01] (\d{3})/g)].map((m) => Number(m[1]));
  return { text, closed, statuses, ms: performance.now() - started };
}

/**
 * A connection left open after writing `text`: { socket, text(), closed() }.
 * `read: false` never reads; `pauseAfter` reads until that text arrived,
 * then no more.
 */
export function holdOpen(port, text, { read = true, pauseAfter } = {}) {
  const socket = connect(port, "127.0.0.1");
  socket.on("error", () => {});
  let received = "";
  let closed = false;
  socket.on("data", (chunk) => {
    received += chunk.toString("latin1");
    if (pauseAfter !== undefined && received.includes(pauseAfter)) socket.pause();
  });
  socket.on("close", () => (closed = true));
  socket.write(text);
  if (!read) socket.pause();
  return { socket, text: () => received, closed: () => closed };
}

/**
 * A slow-header flood (slowloris) on loopback: `clients` connections, each
 * sending a request line and then one header line every `dripMs`, never the
 * blank line that ends the head. A connection the host closes is made again
 * after `reconnectMs`, so the flood keeps `clients` connections coming until
 * stop(). The flood runs on a thread of its own, so that the timing of the
 * caller's own requests is the host's and not the flood's.
 * { started, stop() }: started resolves once every client is under way;
 * stop() resolves with the number of connections made.
 */
export function slowHeaderFlood(port, options = {}) {
  const worker = new Worker(new URL(import.meta.url), { workerData: { flood: { port, ...options } } });
  let made = 0;
  let started;
  const ready = new Promise((done) => (started = done));
  const stopped = new Promise((done) =>
    worker.on("message", (message) => {
      if (message.started) started();
      if (message.made !== undefined) {
        made = message.made;
        done(made);
      }
    }),
  );
  worker.on("error", (error) => {
    throw error;
  });
  return {
    started: ready,
    stop: async () => {
      worker.postMessage("stop");
      await stopped;
      await worker.terminate();
      return made;
    },
  };
}

function runFlood(port, { clients = 1000, dripMs = 500, reconnectMs = 50 } = {}) {
  let stopped = false;
  let made = 0;
  const open = new Set();
  const client = () => {
    if (stopped) return;
    made += 1;
    const socket = connect(port, "127.0.0.1");
    open.add(socket);
    let drip;
    socket.on("error", () => {});
    socket.on("connect", () => {
      socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`);
      let line = 0;
      drip = setInterval(() => socket.write(`X-Slow-${line++}: 1\r\n`), dripMs);
    });
    socket.on("close", () => {
      clearInterval(drip);
      open.delete(socket);
      if (!stopped) setTimeout(client, reconnectMs);
    });
  };
  for (let i = 0; i < clients; i++) client();
  (async () => {
    while (made < clients) await sleep(10);
    parentPort.postMessage({ started: true });
  })();
  parentPort.on("message", () => {
    stopped = true;
    for (const socket of open) socket.destroy();
    parentPort.postMessage({ made });
  });
}

if (!isMainThread && workerData?.flood) {
  const { port, ...options } = workerData.flood;
  runFlood(port, options);
}
