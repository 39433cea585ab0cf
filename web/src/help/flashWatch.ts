// Watches a running flash: whether its percentage has stopped moving, and
// how long it will still take at the rate so far.
import { useEffect, useRef, useState } from "preact/hooks";
import { DeviceState } from "../tables";
import { TIMING, type PageTiming } from "../timing";

/** Below this percentage there is no estimate: the rate is not known yet. */
export const MIN_ESTIMATE_PERCENT = 5;

export interface FlashClock {
  /**
   * when the attempt's rate is counted from, and the percentage then: when
   * UPDATING was first shown; after a retry, when the retry's first
   * percentage came (null until then)
   */
  startedAt: number;
  startProgress: number | null;
  /** when the percentage last changed, and its value since */
  changedAt: number;
  progress: number;
}

export type FlashStop = "running" | "stopped" | "support";

/** How long the percentage has stood still, told as the page acts on it. */
export function flashStop(clock: FlashClock, now: number, timing: PageTiming = TIMING): FlashStop {
  const still = now - clock.changedAt;
  if (still >= timing.supportMs) return "support";
  if (still >= timing.stoppedMs) return "stopped";
  return "running";
}

/** Seconds left at the rate so far; null while there is no estimate. */
export function secondsLeft(clock: FlashClock, now: number, timing: PageTiming = TIMING): number | null {
  if (clock.startProgress === null) return null;
  if (!(clock.progress > MIN_ESTIMATE_PERCENT) || clock.progress >= 100) return null;
  const elapsed = now - clock.startedAt;
  if (elapsed < timing.estimateAfterMs || flashStop(clock, now, timing) !== "running") return null;
  const rate = (clock.progress - clock.startProgress) / elapsed; // percent per ms
  if (!(rate > 0)) return null;
  return (100 - clock.progress) / rate / 1000;
}

/** The clock when a flash starts again (a retry): nothing is counted until its first percentage. */
export function restartedClock(clock: FlashClock, now: number): FlashClock {
  return { startedAt: now, startProgress: null, changedAt: now, progress: clock.progress };
}

/** The clock after the percentage changed to `progress` at `now`. */
export function clockAfterChange(clock: FlashClock, progress: number, now: number): FlashClock {
  if (clock.startProgress === null) return { startedAt: now, startProgress: progress, changedAt: now, progress };
  return { ...clock, changedAt: now, progress };
}

/** "about 40 s left" under a minute, "about 3 min left" beyond. */
export function timeLeftText(seconds: number): string {
  const whole = Math.max(1, Math.ceil(seconds));
  if (whole < 60) return `about ${whole} s left`;
  return `about ${Math.round(whole / 60)} min left`;
}

export interface FlashWatch {
  stop: FlashStop;
  /** the time left as shown, or null when hidden */
  timeLeft: string | null;
}

const IDLE: FlashWatch = { stop: "running", timeLeft: null };

/**
 * Follows the device state and percentage of a device page. While UPDATING
 * it looks at the clock four times a second; the time left it shows changes
 * at most once every `estimateEveryMs`, and goes at once when the estimate
 * does (progress stopped). A change of `restarts` (the backend tries the
 * flash once more) starts the clock again: the second attempt's rate is
 * counted from its own first percentage.
 */
export function useFlashWatch(state: string, progress: number, restarts = 0, timing: PageTiming = TIMING): FlashWatch {
  const updating = state === DeviceState.UPDATING;
  const clock = useRef<FlashClock | null>(null);
  const restartsSeen = useRef(restarts);
  const shown = useRef<{ text: string | null; at: number }>({ text: null, at: -Infinity });
  const [watch, setWatch] = useState<FlashWatch>(IDLE);

  if (!updating) {
    clock.current = null;
  } else {
    const now = performance.now();
    if (clock.current === null) {
      clock.current = { startedAt: now, startProgress: progress, changedAt: now, progress };
    } else if (restartsSeen.current !== restarts) {
      clock.current = restartedClock(clock.current, now);
      // The same redraw may already carry the new attempt's first percentage.
      if (clock.current.progress !== progress) clock.current = clockAfterChange(clock.current, progress, now);
      shown.current = { text: null, at: -Infinity };
    } else if (clock.current.progress !== progress) {
      clock.current = clockAfterChange(clock.current, progress, now);
    }
  }
  restartsSeen.current = restarts;

  useEffect(() => {
    if (!updating) {
      shown.current = { text: null, at: -Infinity };
      setWatch(IDLE);
      return;
    }
    const look = () => {
      const current = clock.current;
      if (current === null) return;
      const now = performance.now();
      const stop = flashStop(current, now, timing);
      const seconds = secondsLeft(current, now, timing);
      const text = seconds === null ? null : timeLeftText(seconds);
      if (text === null) shown.current = { text: null, at: shown.current.at };
      else if (text !== shown.current.text && now - shown.current.at >= timing.estimateEveryMs) shown.current = { text, at: now };
      const next = { stop, timeLeft: shown.current.text };
      setWatch((previous) => (previous.stop === next.stop && previous.timeLeft === next.timeLeft ? previous : next));
    };
    look();
    const timer = setInterval(look, 250);
    return () => clearInterval(timer);
  }, [updating, timing]);

  return updating ? watch : IDLE;
}
