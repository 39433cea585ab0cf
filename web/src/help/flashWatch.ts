// Watches a running flash: whether its percentage has stopped moving, and
// how long it will still take at the rate so far.
import { useEffect, useRef, useState } from "preact/hooks";
import { DeviceState } from "../tables";
import { TIMING, type PageTiming } from "../timing";

/** Below this percentage there is no estimate: the rate is not known yet. */
export const MIN_ESTIMATE_PERCENT = 5;

export interface FlashClock {
  /** when UPDATING was first shown, and the percentage then */
  startedAt: number;
  startProgress: number;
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
  if (!(clock.progress > MIN_ESTIMATE_PERCENT) || clock.progress >= 100) return null;
  const elapsed = now - clock.startedAt;
  if (elapsed < timing.estimateAfterMs || flashStop(clock, now, timing) !== "running") return null;
  const rate = (clock.progress - clock.startProgress) / elapsed; // percent per ms
  if (!(rate > 0)) return null;
  return (100 - clock.progress) / rate / 1000;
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
 * does (progress stopped).
 */
export function useFlashWatch(state: string, progress: number, timing: PageTiming = TIMING): FlashWatch {
  const updating = state === DeviceState.UPDATING;
  const clock = useRef<FlashClock | null>(null);
  const shown = useRef<{ text: string | null; at: number }>({ text: null, at: -Infinity });
  const [watch, setWatch] = useState<FlashWatch>(IDLE);

  if (!updating) {
    clock.current = null;
  } else {
    const now = performance.now();
    if (clock.current === null) {
      clock.current = { startedAt: now, startProgress: progress, changedAt: now, progress };
    } else if (clock.current.progress !== progress) {
      clock.current = { ...clock.current, changedAt: now, progress };
    }
  }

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
