// What a device page says while a flash runs: the time left, and a note
// when the percentage has stopped moving.
import type { FlashStop } from "./flashWatch";
import { SupportCopy } from "./support";

export const STOPPED_TEXT =
  "The update is still running. It can take a few minutes: keep the device plugged in.";

/** The words sent with the support details while progress stands still. */
export const stoppedFailure = (progress: number) => `Progress has not moved from ${progress}% for a long time.`;

/**
 * The note while progress stands still. Its text is a polite live region
 * that is always there, so the note is said once when it appears; the way to
 * support comes after it, outside the region.
 */
export function StoppedNote({ stop, platform, status, progress }: { stop: FlashStop; platform: string; status: string; progress: number }) {
  return (
    <div class="flash-note">
      <p class="flash-note-text" aria-live="polite">
        {stop !== "running" && STOPPED_TEXT}
      </p>
      {stop === "support" && <SupportCopy platform={platform} status={status} failure={stoppedFailure(progress)} />}
    </div>
  );
}

/** The estimate at the right end of the status bar; not a live region: read when a person moves to it. */
export function TimeLeft({ text }: { text: string | null }) {
  if (text === null) return null;
  return <div class="action time-left">{text}</div>;
}
