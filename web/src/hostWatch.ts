// Whether the browser host is still there. The page in a browser outlives
// the program that serves it: when tolk-updater-web ends (killed, crashed,
// closed), the page would go on showing "UPDATING" and wait for events that
// never come. The window hosts need none of this: their page ends with them.
//
// The rule: a broken event stream alone proves nothing (EventSource
// reconnects by itself, and the host also closes a stream that fell too far
// behind), and neither does one failed request. Once the stream breaks, or a
// bridge call fails without any answer, the page asks the host something it
// answers by itself (a probe) at once and then every `everyMs` for as long as
// the stream is not open again. The host counts as gone after `failuresForLost`
// probes in a row got no answer from it (no connection, no answer within
// `probeTimeoutMs`, or an answer that refuses this page's secret, which only
// another program on the port would give). Any answer resets the count; the
// stream opening again ends the checks and takes back a "gone".

export interface HostWatchSettings {
  /** true when the host answered the probe as this page's host */
  probe: () => Promise<boolean>;
  /** between two probes */
  everyMs: number;
  failuresForLost: number;
}

export const HOST_WATCH_DEFAULTS = { everyMs: 1_000, failuresForLost: 2, probeTimeoutMs: 5_000 } as const;

export class HostWatch {
  readonly #settings: HostWatchSettings;
  readonly #listeners = new Set<(lost: boolean) => void>();
  #streamOpen = false;
  #lost = false;
  #failures = 0;
  #checking = false;
  #timer: ReturnType<typeof setTimeout> | undefined;

  constructor(settings: HostWatchSettings) {
    this.#settings = settings;
  }

  get lost(): boolean {
    return this.#lost;
  }

  /** Calls `listener` with every change of "gone"; returns its removal. */
  watch(listener: (lost: boolean) => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  /** The event stream is open (first time, or again after a break). */
  streamOpened(): void {
    this.#streamOpen = true;
    this.#stopChecking();
    this.#setLost(false);
  }

  /** The event stream broke (the browser may be reconnecting it, or have given up). */
  streamBroke(): void {
    this.#streamOpen = false;
    this.#check();
  }

  /** A bridge call got no answer at all from the host (a network failure). */
  requestFailed(): void {
    this.#check();
  }

  #check(): void {
    if (this.#checking || this.#lost) return;
    this.#checking = true;
    this.#failures = 0;
    void this.#probeOnce();
  }

  async #probeOnce(): Promise<void> {
    this.#timer = undefined;
    let answered = false;
    try {
      answered = await this.#settings.probe();
    } catch {
      answered = false;
    }
    if (!this.#checking) return;
    if (answered) {
      this.#failures = 0;
      // Answered and the stream is back (or never broke: a single failed call): done.
      if (this.#streamOpen) return this.#stopChecking();
    } else if (++this.#failures >= this.#settings.failuresForLost) {
      this.#stopChecking();
      this.#setLost(true);
      return;
    }
    this.#timer = setTimeout(() => void this.#probeOnce(), this.#settings.everyMs);
  }

  #stopChecking(): void {
    this.#checking = false;
    this.#failures = 0;
    if (this.#timer !== undefined) clearTimeout(this.#timer);
    this.#timer = undefined;
  }

  #setLost(lost: boolean): void {
    if (this.#lost === lost) return;
    this.#lost = lost;
    for (const listener of [...this.#listeners]) listener(lost);
  }
}
