// The browser host's address, as every test and script uses it: the program
// prints "http://127.0.0.1:PORT/?token=TOKEN" as the last line of standard
// error. A browser opens that address as a whole (the answer hands the page
// the token as a cookie); programs send `Authorization: Bearer TOKEN`.
import { spawn } from "node:child_process";
import { once } from "node:events";

const ADDRESS = /^(http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]{32})$/;

/** The parts of a printed address: { url, origin, token, headers }, or null. */
export function parseAddress(text) {
  const found = ADDRESS.exec(text.trim());
  if (!found) return null;
  const [url, origin, token] = found;
  return { url, origin, token, headers: { Authorization: `Bearer ${token}` } };
}

/** The first address line in a program's standard error so far, or null. */
export function findAddress(stderr) {
  for (const line of stderr.split(/\r?\n/)) {
    const address = parseAddress(line);
    if (address) return address;
  }
  return null;
}

/**
 * Starts the browser host program and resolves once it printed its address:
 * { url, origin, token, headers, child, exited, log() }. `exited` resolves
 * with { code, signal }.
 */
export function startBrowserHost(program, { args = ["--port", "0"], env = {}, timeoutMs = 20000 } = {}) {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  const exited = once(child, "exit").then(([code, signal]) => ({ code, signal }));
  let log = "";
  let stderr = "";
  child.stdout.on("data", (chunk) => (log += chunk));
  return new Promise((ready, fail) => {
    const timer = setTimeout(() => fail(new Error(`no address from ${program}:\n${log}${stderr}`)), timeoutMs);
    child.stderr.on("data", (chunk) => {
      stderr += chunk;
      log += chunk;
      const address = findAddress(stderr);
      if (address) {
        clearTimeout(timer);
        ready({ ...address, child, exited, log: () => log });
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`${program} ended with ${code}:\n${log}`));
    });
  });
}
