// The status bar and the progress bar of the device pages.
import { closeWindow, startFirmwareUpgrade } from "../binding";
import { ButtonDark } from "../components/buttons";
import { SizedImage, TextImage } from "../components/images";
import { resetAndShow, tabStore } from "../stores";
import { CURRENT_FAMILY, DeviceState, IMAGES, Tab } from "../tables";

export type DeviceKind = "body" | "dongle";

const isFailed = (state: string) =>
  state === DeviceState.FAILED_DEVICE_CONNECTED || state === DeviceState.FAILED_DEVICE_DISCONNECTED;

type StatusTone = "red" | "green" | "base";

/** The label and its colour for a device state; states outside the six read "Unknow". */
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
      return { text: "Unknow", tone: "base" };
  }
}

export function StatusLabel({ state }: { state: string }) {
  const label = statusLabelOf(state);
  return <span class={`status-label tone-${label.tone}`}>{label.text}</span>;
}

/** The text image laid over the middle of the status bar. */
export function MidText({ state }: { state: string }) {
  if (state === DeviceState.UPDATING)
    return <TextImage class="mid-text" data-mid="do_not_disconnect" image={IMAGES.text.do_not_disconnect} />;
  if (isFailed(state))
    return <TextImage class="mid-failed-text" data-mid="update_failed" image={IMAGES.text.update_failed} />;
  return null;
}

interface ActionAreaProps {
  state: string;
  kind: DeviceKind;
  platform: string;
}

/** The action at the right end of the status bar. */
export function ActionArea({ state, kind, platform }: ActionAreaProps) {
  if (state === DeviceState.CONNECTED || state === DeviceState.FAILED_DEVICE_CONNECTED) {
    // After a failure with the device still plugged in this is the way to try again.
    return (
      <button type="button" class="action update-button" aria-label="Update" onClick={() => startFirmwareUpgrade(platform)}>
        <img src={IMAGES.btn.update.src} width={117} height={33} alt="" draggable={false} />
      </button>
    );
  }
  if (state !== DeviceState.UPDATED) return null;
  if (kind === "body") {
    // The store keeps "UPDATED": the fret-neck page follows on from this update.
    return (
      <button
        type="button"
        class="action fret-neck-button"
        aria-label="Continue to Fret Neck update"
        onClick={() => tabStore.setTab(Tab.guitar_neck_update_tip)}
      >
        <SizedImage image={IMAGES.btn.btn_fret_neck_update} />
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

/** The status bar: "DEVICE STATUS:" and its label, the middle text and the action. */
export function ControlBar({ state, kind, platform }: ActionAreaProps) {
  return (
    <div class="control-bar">
      <div class="status">
        <span>DEVICE STATUS:</span>
        <StatusLabel state={state} />
      </div>
      <MidText state={state} />
      <ActionArea state={state} kind={kind} platform={platform} />
    </div>
  );
}

/** The progress row; in the two failed states it turns invisible but keeps its place. */
export function ProgressBar({ state, progress }: { state: string; progress: number }) {
  const failed = isFailed(state);
  const shown = failed ? 0 : progress;
  return (
    <div class={failed ? "progress hidden" : "progress"}>
      <div class="track">
        <div class={shown < 1 ? "fill empty" : "fill"} style={{ width: `${shown}%` }} />
      </div>
      <div class="progress-label">{`${shown}%`}</div>
    </div>
  );
}
