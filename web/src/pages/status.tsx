// The status bar and the progress bar of the device pages.
import { closeWindow, startFirmwareUpgrade } from "../binding";
import { ButtonDark } from "../components/buttons";
import { ForcedWords, SizedImage, TextImage } from "../components/images";
import { TimeLeft } from "../help/flashNote";
import { resetAndShow, tabStore } from "../stores";
import { CURRENT_FAMILY, DeviceState, IMAGES, Tab } from "../tables";

export type DeviceKind = "body" | "dongle";

export const isFailed = (state: string) =>
  state === DeviceState.FAILED_DEVICE_CONNECTED || state === DeviceState.FAILED_DEVICE_DISCONNECTED;

type StatusTone = "red" | "green" | "base";

/** The label and its colour for a device state; states outside the six read "Unknown". */
export function statusLabelOf(state: string): { text: string; tone: StatusTone } {
  switch (state) {
    case DeviceState.NOT_CONNECTED:
      return { text: "NOT CONNECTED", tone: "red" };
    case DeviceState.FAILED_DEVICE_CONNECTED:
    case DeviceState.FAILED_DEVICE_DISCONNECTED:
      return { text: "ERROR", tone: "red" };
    case DeviceState.CONNECTED:
      return { text: "CONNECTED", tone: "green" };
    case DeviceState.UPDATING:
      return { text: "UPDATING", tone: "green" };
    case DeviceState.UPDATED:
      return { text: "COMPLETE", tone: "green" };
    default:
      return { text: "Unknown", tone: "base" };
  }
}

export function StatusLabel({ state }: { state: string }) {
  const label = statusLabelOf(state);
  return <span class={`status-label tone-${label.tone}`}>{label.text}</span>;
}

/**
 * DO NOT DISCONNECT, laid over the middle of the status bar while updating;
 * not once the device has stopped answering, when the page asks to unplug it.
 */
export function MidText({ state, unplug = false }: { state: string; unplug?: boolean }) {
  if (state !== DeviceState.UPDATING || unplug) return null;
  return <TextImage class="mid-text" data-mid="do_not_disconnect" image={IMAGES.text.do_not_disconnect} />;
}

const FAILURE_TEXT_ID = "update-failed-text";
/** The failure text's words, also sent with the support details. */
export const FAILURE_TEXT = IMAGES.text.update_failed.alt;

/**
 * The failure text, under the middle of the status bar. Its container is
 * always there, so a screen reader announces the text assertively when it
 * appears, and once: the text stays the same element while the device is
 * unplugged and plugged again. A notice of the backend's (the last flash was
 * cut off, another program holds the device) takes the place of the failed
 * picture, as words; a busy device's notice also shows while CONNECTED.
 */
export function MidFailedText({ state, notice = null }: { state: string; notice?: string | null }) {
  // Words stand at the left under "DEVICE STATUS:", clear of the support
  // button; with the progress row drawn (a busy device while CONNECTED) above it.
  const place = notice === null ? "" : isFailed(state) ? " with-notice" : " with-notice above";
  return (
    <div class={`mid-failed-text${place}`} role="alert">
      {notice !== null ? (
        <p id={FAILURE_TEXT_ID} class="failure-notice">
          {notice}
        </p>
      ) : (
        isFailed(state) && <TextImage id={FAILURE_TEXT_ID} data-mid="update_failed" image={IMAGES.text.update_failed} />
      )}
    </div>
  );
}

interface ActionAreaProps {
  state: string;
  kind: DeviceKind;
  platform: string;
  /** while updating: the estimate of the time left, null while there is none */
  timeLeft?: string | null;
  /** the words of a backend's notice shown as the failure text, or null */
  notice?: string | null;
  /** the page asks to unplug the device (it stopped answering during the flash) */
  unplug?: boolean;
}

/** The action at the right end of the status bar; while updating, the time left. */
export function ActionArea({ state, kind, platform, timeLeft = null, notice = null }: ActionAreaProps) {
  if (state === DeviceState.UPDATING) return <TimeLeft text={timeLeft} />;
  if (state === DeviceState.CONNECTED || state === DeviceState.FAILED_DEVICE_CONNECTED) {
    // After a failure with the device still plugged in this is the way to try
    // again, and the failure text (or the notice in its place) describes it so.
    const retry = state === DeviceState.FAILED_DEVICE_CONNECTED || notice !== null;
    return (
      <button
        key="update"
        type="button"
        class="action update-button"
        aria-describedby={retry ? FAILURE_TEXT_ID : undefined}
        onClick={() => startFirmwareUpgrade(platform)}
      >
        <img class="text-picture" src={IMAGES.btn.update.src} width={117} height={33} alt={IMAGES.btn.update.alt} draggable={false} />
        <ForcedWords words={IMAGES.btn.update.alt} />
      </button>
    );
  }
  if (state !== DeviceState.UPDATED) return null;
  if (kind === "body") {
    // The store keeps "UPDATED": the fret-neck page follows on from this update.
    // Its own key: a focused Update button must not turn into this one.
    return (
      <button key="fret-neck" type="button" class="action fret-neck-button" onClick={() => tabStore.setTab(Tab.guitar_neck_update_tip)}>
        <SizedImage image={IMAGES.btn.btn_fret_neck_update} words />
      </button>
    );
  }
  return (
    <div class="action receiver-actions">
      {CURRENT_FAMILY.canReset && (
        <ButtonDark onClick={() => resetAndShow(Tab.home)}>
          Return to Homepage
        </ButtonDark>
      )}
      <ButtonDark onClick={closeWindow}>Close</ButtonDark>
    </div>
  );
}

/**
 * The status bar: "DEVICE STATUS:" and its label, the middle texts and the
 * action. The status with DO NOT DISCONNECT is a polite live region, read out
 * whole with the words the page shows ("DEVICE STATUS: UPDATING DO NOT
 * DISCONNECT"); the failure text has its own assertive one.
 */
export function ControlBar({ state, kind, platform, timeLeft = null, notice = null, unplug = false }: ActionAreaProps) {
  return (
    <div class="control-bar">
      <div class="status" role="status">
        <span>DEVICE STATUS:</span>
        <StatusLabel state={state} />
        <MidText state={state} unplug={unplug} />
      </div>
      <MidFailedText state={state} notice={notice} />
      <ActionArea state={state} kind={kind} platform={platform} timeLeft={timeLeft} notice={notice} />
    </div>
  );
}

/** The progress that is announced: in steps of 10 %, and the value itself at the end. */
export function announcedProgress(percent: number): number {
  return percent >= 100 ? percent : Math.floor(percent / 10) * 10;
}

const PROGRESS_NAME = "Update progress";

/**
 * The progress row, a progress bar whose value is the one the label shows.
 * In the two failed states it turns invisible but keeps its place, and
 * leaves the accessibility tree. A screen reader hears the progress from a
 * polite live region beside it, which changes only at each step of
 * `announcedProgress`, not at every event.
 */
export function ProgressBar({ state, progress }: { state: string; progress: number }) {
  const failed = isFailed(state);
  const shown = failed ? 0 : progress;
  const label = `${shown}%`;
  return (
    <>
      <div
        class={failed ? "progress hidden" : "progress"}
        role="progressbar"
        aria-label={PROGRESS_NAME}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Number.isFinite(shown) ? Math.min(Math.max(shown, 0), 100) : 0}
        aria-valuetext={label}
        aria-hidden={failed ? "true" : undefined}
      >
        <div class="track">
          <div class={shown < 1 ? "fill empty" : "fill"} style={{ width: `${shown}%` }} />
        </div>
        <div class="progress-label">{label}</div>
      </div>
      {/* No text at all while failed: an empty text would be rewritten, a change of the region, at every redraw. */}
      <span class="visually-hidden" aria-live="polite" aria-atomic="true">
        {failed ? null : `${PROGRESS_NAME} ${announcedProgress(shown)}%`}
      </span>
    </>
  );
}
