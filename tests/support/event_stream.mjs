// Talks to the browser host the way the page does, for end-to-end tests:
// the Server-Sent Events stream of backend events, and command calls. Both
// take the address the host printed, as a whole.
import { parseAddress } from "./browser_host.mjs";

function access(address) {
  const parsed = parseAddress(address);
  if (!parsed) throw new Error(`not a browser host address: ${address}`);
  return parsed;
}

// Opens the event stream and resolves once the host counts it as a window.
// `events` collects every event in order; wait(predicate, what, timeoutMs)
// resolves once the collected events satisfy `predicate`.
export async function openEvents(address) {
  const { origin, headers } = access(address);
  const events = [];
  const waiters = new Set();
  const controller = new AbortController();
  const response = await fetch(`${origin}/ipc/events`, { headers, signal: controller.signal });
  if (!response.ok) throw new Error(`event stream: HTTP ${response.status}`);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let opened;
  const open = new Promise((resolve) => (opened = resolve));
  let buffer = "";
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
        if (name === undefined || data === undefined) continue;
        events.push({ name, payload: JSON.parse(data) });
        for (const waiter of [...waiters]) waiter();
      }
    }
  })().catch(() => {});
  await open;

  const wait = (predicate, what, timeoutMs = 30000) =>
    new Promise((resolve, reject) => {
      const check = () => {
        if (!predicate(events)) return;
        clearTimeout(timer);
        waiters.delete(check);
        resolve();
      };
      const timer = setTimeout(() => {
        waiters.delete(check);
        reject(new Error(`no ${what} within ${timeoutMs} ms; events: ${JSON.stringify(events)}`));
      }, timeoutMs);
      waiters.add(check);
      check();
    });
  return { events, wait, close: () => controller.abort() };
}

// Sends a POST to one of the bridge's routes ("/ipc/<command>",
// "/window/<operation>", "/event/<name>") with a JSON body; resolves with the
// HTTP status and the answer.
export async function post(address, path, body = {}, timeoutMs = 120000) {
  const { origin, headers } = access(address);
  const response = await fetch(`${origin}${path}`, {
    method: "POST",
    headers: { ...headers, "Content-Type": "application/json" },
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  return { status: response.status, answer: await response.json() };
}

// Calls a command with no arguments; resolves with the HTTP status and answer.
export function callCommand(address, command, timeoutMs = 120000) {
  return post(address, `/ipc/${command}`, {}, timeoutMs);
}
