// The flags every test's Chromium starts with: no sandbox (tests run as
// root), no GPU, and none of the browser's own network traffic (sign-in,
// updates, QUIC), which this machine's closed network refuses.
export const CHROMIUM_TEST_FLAGS = Object.freeze([
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
]);
