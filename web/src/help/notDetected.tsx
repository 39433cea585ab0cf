// The help for a device that is not detected: shown once a device page has
// said NOT CONNECTED for a while, with what the backend's monitor saw in
// that time (its drives-seen report).
import { signal, type Signal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../bridge";
import type { DeviceKind } from "../pages/status";
import { resetAndShow } from "../stores";
import { CURRENT_FAMILY, DeviceState } from "../tables";
import { TIMING } from "../timing";

/** What a device page's monitor saw since the page opened or the device left. */
export interface DrivesSeen {
  /** letters of drives that arrived meanwhile and hold no device of this page */
  newDrives: string[];
  /** the other device of the pair was present in update mode */
  otherDevice: boolean;
}

/** The event of the monitor's report, beside status and progress. */
export const drivesSeenEvent = (platform: string) => `${platform}:drives_seen`;

/** The last report of the open page's monitor; null before the first. */
export const drivesSeen: Signal<DrivesSeen | null> = signal(null);

/** The report as the backend sent it, or null when it is not one. */
export function parseDrivesSeen(payload: unknown): DrivesSeen | null {
  if (typeof payload !== "object" || payload === null) return null;
  const { new_drives: drives, other_device: other } = payload as Record<string, unknown>;
  if (!Array.isArray(drives) || typeof other !== "boolean") return null;
  const letters = drives.filter((drive): drive is string => typeof drive === "string" && /^[A-Z]$/.test(drive));
  return { newDrives: letters, otherDevice: other };
}

/** The command that asks the family's monitor for its report (families without a backend have none). */
export const monitorReportCommand = (platform: string) => `${platform}_monitor_report`;

/**
 * True once `state` has been NOT CONNECTED for `ms` without a break; then it
 * asks the monitor for its drives-seen report, which follows as an event
 * (and again whenever it changes). A refused request leaves the help without
 * the backend's line.
 */
export function useNotDetected(platform: string, state: string, ms: number = TIMING.notDetectedMs): boolean {
  const [elapsed, setElapsed] = useState(false);
  const waiting = state === DeviceState.NOT_CONNECTED;
  useEffect(() => {
    setElapsed(false);
    if (!waiting) return;
    const timer = setTimeout(() => {
      setElapsed(true);
      invoke(monitorReportCommand(platform)).catch(() => {});
    }, ms);
    return () => clearTimeout(timer);
  }, [platform, waiting, ms]);
  return waiting && elapsed;
}

const DEVICE_NAMES: Record<DeviceKind, string> = { body: "guitar controller", dongle: "wireless receiver" };
const other = (kind: DeviceKind): DeviceKind => (kind === "body" ? "dongle" : "body");

/** The backend's line, and the way to the other device's page when that is what it saw. */
function SeenLine({ kind, seen }: { kind: DeviceKind; seen: DrivesSeen }) {
  if (seen.otherDevice) {
    const target = other(kind);
    return (
      <p class="help-seen">
        {`A ${DEVICE_NAMES[target]} is plugged in, in update mode. `}
        <button type="button" class="help-link" onClick={() => resetAndShow(CURRENT_FAMILY[target])}>
          Update the {DEVICE_NAMES[target]}
        </button>
      </p>
    );
  }
  if (seen.newDrives.length > 0) {
    const letters = seen.newDrives.map((letter) => `${letter}:`).join(", ");
    const many = seen.newDrives.length > 1;
    return (
      <p class="help-seen">{`A new drive (${letters}) appeared, but ${many ? "they are not devices" : "it is not a device"} in update mode.`}</p>
    );
  }
  return <p class="help-seen">No new drive has appeared.</p>;
}

/** The help itself: real text, in the page's type. */
export function NotDetectedHelp({ kind, seen }: { kind: DeviceKind; seen: DrivesSeen | null }) {
  return (
    <div class="help-body">
      <p class="help-title">
        <b>Still not detected?</b>
      </p>
      <ul class="help-list">
        <li>Use a data cable: some cables only charge.</li>
        <li>Plug straight into the PC, not into a hub or a front port.</li>
        <li>Put the {DEVICE_NAMES[kind]} into update mode again, as the instructions show.</li>
      </ul>
      {seen && <SeenLine kind={kind} seen={seen} />}
    </div>
  );
}
