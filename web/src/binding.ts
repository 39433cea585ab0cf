// What a device page (and the fret-neck page) does with the backend while it
// is open, and the two actions every page may take: Update and Close.
import { useEffect } from "preact/hooks";
import type { Signal } from "@preact/signals";
import { invoke, listen, windowOperation, type Unlisten } from "./bridge";
import { drivesSeen as defaultDrivesSeen, drivesSeenEvent, parseDrivesSeen, type DrivesSeen } from "./help/notDetected";
import { flashNotices as defaultFlashNotices, flashNoticeEvent, flashRetryEvent, parseFlashNotice, parseFlashRetry, type FlashNotices } from "./help/flashNotices";
import { deviceStore as defaultDeviceStore, type DeviceStore } from "./stores";

const cancelContextMenu = (event: Event) => event.preventDefault();

/** Every answer the page does not show still gets a handler, so no rejection goes unhandled. */
const ignore = () => {};

/** A payload in the log line: numbers and strings as they are, objects as JSON. */
function logText(payload: unknown): string {
  if (typeof payload !== "object" || payload === null) return String(payload);
  try {
    return JSON.stringify(payload);
  } catch {
    return String(payload);
  }
}

/**
 * Opens the binding of one Platform key and returns the function that closes it.
 *
 * Each event is first written to the backend's log through `rslog`; only once
 * that call succeeded does the store change, so a failed log call drops the
 * event. The monitor start goes out once both listeners are registered, so a
 * device already plugged in cannot report itself before the page listens;
 * its answer is not awaited. No monitor stop is ever sent: the next device
 * page starts its own monitor.
 *
 * Beside status and progress it hears the monitor's drives-seen report
 * (what the monitor saw while the device was not there), logged and ordered
 * the same way; `seen` starts empty at every opening, as the monitor's
 * report does.
 *
 * The flash's notices (an interrupted last flash, a device held by another
 * program, a device that stopped answering) and the retry of a flash are
 * heard the same way; they too start empty at every opening.
 */
export function openDeviceBinding(
  platform: string,
  store: DeviceStore = defaultDeviceStore,
  seen: Signal<DrivesSeen | null> = defaultDrivesSeen,
  notices: FlashNotices = defaultFlashNotices,
): () => void {
  // Never removed: from the first device page on, right-clicks show no menu.
  document.addEventListener("contextmenu", cancelContextMenu);

  seen.value = null;
  notices.reset();
  let closed = false;
  const removers: Unlisten[] = [];
  // Events apply in the order they arrived. Over HTTP the log calls travel on
  // separate connections and may complete out of order; applying them as they
  // complete could leave 98 % or "UPDATING" on the page after "UPDATED".
  let applied: Promise<void> = Promise.resolve();
  const register = (event: string, apply: (payload: unknown) => void): Promise<unknown> => {
    const registration = listen(event, (payload) => {
      const logged = invoke("rslog", { content: `got ${event} ${logText(payload)}` }).then(
        () => true,
        () => false,
      );
      applied = applied.then(() =>
        logged.then((ok) => {
          if (ok) apply(payload);
        }),
      );
    });
    // A page closed before its registration completed removes the listener as soon as it exists.
    registration.then((unlisten: Unlisten) => {
      if (closed) unlisten();
      else removers.push(unlisten);
    }, ignore);
    return registration;
  };

  const registrations = [
    register(`${platform}:update_progress`, (payload) => {
      const before = store.progressState.peek();
      store.setProgressState(payload as number);
      notices.progressApplied(before, store.progressState.peek());
    }),
    register(`${platform}:status`, (payload) => {
      const before = store.deviceState.peek();
      store.setDeviceState(String(payload));
      notices.statusApplied(before, store.deviceState.peek());
    }),
    register(drivesSeenEvent(platform), (payload) => {
      const report = parseDrivesSeen(payload);
      if (report) seen.value = report;
    }),
    register(flashNoticeEvent(platform), (payload) => {
      const notice = parseFlashNotice(payload);
      if (notice) notices.heard(notice);
    }),
    register(flashRetryEvent(platform), (payload) => {
      const retry = parseFlashRetry(payload);
      if (retry) notices.heardRetry(retry);
    }),
  ];
  Promise.allSettled(registrations).then(() => invoke(`${platform}_monitor_start`).catch(ignore));

  return () => {
    closed = true;
    for (const unlisten of removers.splice(0)) unlisten();
  };
}

/** Runs the binding for as long as the calling page is shown. */
export function useDeviceBinding(platform: string): void {
  useEffect(() => openDeviceBinding(platform), [platform]);
}

/** The update's course reaches the page only through status and progress events. */
export function startFirmwareUpgrade(platform: string): void {
  invoke(`${platform}_firmware_upgrade`).catch(ignore);
}

/**
 * Asks the window to close. While a flash runs the window does not close but
 * answers with `window:close_requested`, and the page asks the person first.
 */
export function closeWindow(): void {
  windowOperation("window.close").catch(ignore);
}

/** Closes the window even while a flash runs (the person chose "Close anyway"). */
export function closeWindowAnyway(): void {
  windowOperation("window.close", { confirmed: true }).catch(ignore);
}

/**
 * Opens a web link in the system's browser: false when it was not opened (a
 * copy of the program running as an administrator never opens a link itself,
 * and the desktop's own shell may not take it), so that the page can show
 * the address instead.
 */
export function openLink(url: string): Promise<boolean> {
  return windowOperation("shell.open", { url }).then(
    () => true,
    () => false,
  );
}
