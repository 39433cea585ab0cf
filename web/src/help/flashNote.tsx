// What a device page says while a flash runs: the time left, a note when
// the percentage has stopped moving or the flash is tried once more, and
// what to do when the device stopped answering or the updater itself is gone.
import type { FlashStop } from "./flashWatch";
import { HOST_LOST_TEXT, noticeText, retryText, type FlashNotice, type FlashRetry } from "./flashNotices";
import { SupportCopy } from "./support";

export const STOPPED_TEXT =
  "The update is still running. It can take a few minutes: keep the device plugged in.";

/** The words sent with the support details while progress stands still. */
export const stoppedFailure = (progress: number) => `Progress has not moved from ${progress}% for a long time.`;

interface FlashNoteProps {
  stop: FlashStop;
  platform: string;
  status: string;
  progress: number;
  /** the backend tries the flash once more (while UPDATING) */
  retry?: FlashRetry | null;
  /** the device has not answered for a long time (while UPDATING) */
  notResponding?: FlashNotice | null;
  /** the browser host is gone in the middle of the flash */
  hostLost?: boolean;
  /** the page's device: the notes sit below its picture */
  kind?: "body" | "dongle";
}

/**
 * The notes while a flash runs. Each text has a live region that is always
 * there, so a note is said once when it appears: politely that progress
 * stands still (the way to support comes after it, outside the region) or
 * that the flash is tried once more; assertively what the person must do
 * now, when the device stopped answering or the updater is gone. Neither of
 * the last two says "still running" beside it.
 */
export function StoppedNote({ stop, platform, status, progress, retry = null, notResponding = null, hostLost = false, kind = "body" }: FlashNoteProps) {
  const urgent = hostLost ? HOST_LOST_TEXT : notResponding ? noticeText(notResponding) : null;
  return (
    <div class={`flash-note ${kind}`}>
      <div class="flash-note-text" aria-live="polite">
        {stop !== "running" && urgent === null && STOPPED_TEXT}
      </div>
      <div class="flash-retry" aria-live="polite">
        {retry && !hostLost && retryText(retry)}
      </div>
      <div class="flash-alert" role="alert">
        {urgent}
      </div>
      {stop === "support" && !hostLost && <SupportCopy platform={platform} status={status} failure={urgent ?? stoppedFailure(progress)} />}
    </div>
  );
}

/** The estimate at the right end of the status bar; not a live region: read when a person moves to it. */
export function TimeLeft({ text }: { text: string | null }) {
  if (text === null) return null;
  return <div class="action time-left">{text}</div>;
}
