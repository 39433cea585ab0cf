// What the backend tells a device page about a flash beside its status and
// progress (`<platform>:flash_notice`, `<platform>:flash_retry`), what the
// window tells every page (`window:close_requested`,
// `window:ending_after_flash`), and the words the page shows for them.
import { signal, type Signal } from "@preact/signals";
import { DeviceState } from "../tables";

export const flashNoticeEvent = (platform: string) => `${platform}:flash_notice`;
export const flashRetryEvent = (platform: string) => `${platform}:flash_retry`;
export const CLOSE_REQUESTED_EVENT = "window:close_requested";
export const ENDING_AFTER_FLASH_EVENT = "window:ending_after_flash";

export type FlashNotice =
  /** the device's last flash did not finish; `cause` says why */
  | { kind: "interrupted"; drive: string; percent: number; cause: string }
  /** another program holds the device: nothing was flashed */
  | { kind: "busy"; drive: string; pid: number }
  /** the library has reported no progress for `seconds` */
  | { kind: "not_responding"; drive: string; percent: number; seconds: number };

export interface FlashRetry {
  attempt: number;
  percent: number;
}

const isDrive = (value: unknown): value is string => typeof value === "string" && /^[A-Z]$/.test(value);
const isPercent = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value) && value >= 0 && value <= 100;
const isCount = (value: unknown): value is number => typeof value === "number" && Number.isSafeInteger(value) && value > 0;
const MAX_CAUSE_LENGTH = 64;

/** The notice as the backend sent it, or null when it is not one. */
export function parseFlashNotice(payload: unknown): FlashNotice | null {
  if (typeof payload !== "object" || payload === null) return null;
  const fields = payload as Record<string, unknown>;
  const { kind, drive } = fields;
  if (!isDrive(drive)) return null;
  if (kind === "interrupted" && isPercent(fields.percent) && typeof fields.cause === "string" && fields.cause.length <= MAX_CAUSE_LENGTH) {
    return { kind, drive, percent: fields.percent, cause: fields.cause };
  }
  if (kind === "busy" && isCount(fields.pid)) return { kind, drive, pid: fields.pid };
  if (kind === "not_responding" && isPercent(fields.percent) && isCount(fields.seconds)) {
    return { kind, drive, percent: fields.percent, seconds: fields.seconds };
  }
  return null;
}

/** The retry as the backend sent it, or null when it is not one. */
export function parseFlashRetry(payload: unknown): FlashRetry | null {
  if (typeof payload !== "object" || payload === null) return null;
  const { attempt, percent } = payload as Record<string, unknown>;
  if (!isCount(attempt) || !isPercent(percent)) return null;
  return { attempt, percent };
}

/** "5 minutes", "1 minute", "45 seconds". */
export function durationText(seconds: number): string {
  if (seconds < 60) return seconds === 1 ? "1 second" : `${seconds} seconds`;
  const minutes = Math.round(seconds / 60);
  return minutes === 1 ? "1 minute" : `${minutes} minutes`;
}

/** The words of a notice. */
export function noticeText(notice: FlashNotice): string {
  switch (notice.kind) {
    case "interrupted": {
      const when = notice.cause === "not responding" ? "when the device stopped answering" : "when the updater closed";
      return `The last update stopped at ${notice.percent} % ${when}. Press Update to flash it again.`;
    }
    case "busy":
      return `Drive ${notice.drive} is being updated by another TOLK Updater (process ${notice.pid}).`;
    case "not_responding":
      return `The device has not answered for ${durationText(notice.seconds)}. Unplug it, put it into update mode again and press Update.`;
  }
}

export const retryText = (retry: FlashRetry) => `Stopped at ${retry.percent} %; trying once more.`;

export const HOST_LOST_TEXT =
  "The updater stopped during the update. Start it again; if the device is still in update mode, press Update to flash it again.";

export const ENDING_TEXT = "The updater will close when the update ends.";

export const CLOSE_TEXT = "The update is still running. Closing now can leave the device unusable.";
export const CLOSE_TEXT_NOT_RESPONDING = "The device has stopped answering. Closing now can leave it unusable.";

/** The device states in which each kind of notice is shown. */
const SHOWN_IN: Record<FlashNotice["kind"], readonly string[]> = {
  interrupted: [DeviceState.FAILED_DEVICE_CONNECTED, DeviceState.FAILED_DEVICE_DISCONNECTED],
  busy: [DeviceState.CONNECTED, DeviceState.FAILED_DEVICE_CONNECTED],
  not_responding: [DeviceState.UPDATING],
};

/**
 * The open device page's notices. They start empty at every opening of a
 * device page, as the monitor's reports do, and go when the device state
 * moves on: an interrupted flash's notice stays while the device is in one of
 * the failed states (it comes just before "FAILED_DEVICE_CONNECTED"), a busy
 * device's until the state changes (no status follows it), a device that
 * stopped answering's until the state changes or the percentage moves again;
 * a retry's note lasts while the state stays "UPDATING".
 */
export class FlashNotices {
  readonly notice: Signal<FlashNotice | null> = signal(null);
  readonly retry: Signal<FlashRetry | null> = signal(null);
  /** retries heard since the page opened: the flash's clock starts again at each */
  readonly retries: Signal<number> = signal(0);

  reset(): void {
    this.notice.value = null;
    this.retry.value = null;
    this.retries.value = 0;
  }

  heard(notice: FlashNotice): void {
    this.notice.value = notice;
  }

  heardRetry(retry: FlashRetry): void {
    this.retry.value = retry;
    this.retries.value += 1;
  }

  /** After a status event was applied: `before` and `after` are the stored states. */
  statusApplied(before: string, after: string): void {
    const notice = this.notice.peek();
    if (notice) {
      const keep = notice.kind === "interrupted" ? SHOWN_IN.interrupted.includes(after) : before === after;
      if (!keep) this.notice.value = null;
    }
    if (after !== DeviceState.UPDATING) this.retry.value = null;
  }

  /** After a progress event was applied. */
  progressApplied(before: number, after: number): void {
    if (before !== after && this.notice.peek()?.kind === "not_responding") this.notice.value = null;
  }

  /** The notice to show in `state`, or null. */
  shown(state: string): FlashNotice | null {
    const notice = this.notice.value;
    return notice && SHOWN_IN[notice.kind].includes(state) ? notice : null;
  }

  /** Whether the running flash has been reported as not answering. */
  notResponding(): boolean {
    return this.notice.value?.kind === "not_responding";
  }
}

export const flashNotices = new FlashNotices();

/** Set by the window (or the browser host) for the rest of the run: the program ends with the flash. */
export const endingAfterFlash: Signal<boolean> = signal(false);
