// The two stores of the page. Signals notify only on a changed value, so a
// write equal to the stored value redraws nothing.
import { signal, type ReadonlySignal } from "@preact/signals";
import { DeviceState, Tab } from "./tables";

/** Device state and progress as the backend last reported them. */
export class DeviceStore {
  readonly #deviceState = signal<string>(DeviceState.NOT_CONNECTED);
  readonly #progressState = signal<number>(0);

  /** Any string the backend sent, also one that is none of the six states. */
  get deviceState(): ReadonlySignal<string> {
    return this.#deviceState;
  }

  /** Percent exactly as the backend sent it: no clamping, no rounding. */
  get progressState(): ReadonlySignal<number> {
    return this.#progressState;
  }

  /** A finished device being unplugged must not take "UPDATED" off the page. */
  setDeviceState(state: string): void {
    if (this.#deviceState.peek() === DeviceState.UPDATED && state === DeviceState.NOT_CONNECTED) return;
    this.#deviceState.value = state;
  }

  setProgressState(progress: number): void {
    this.#progressState.value = progress;
  }

  reset(): void {
    this.#deviceState.value = DeviceState.NOT_CONNECTED;
    this.#progressState.value = 0;
  }
}

/** Which page is shown. */
export class TabStore {
  readonly #tab = signal<Tab>(Tab.home);

  get tab(): ReadonlySignal<Tab> {
    return this.#tab;
  }

  setTab(tab: Tab): void {
    this.#tab.value = tab;
  }
}

export const deviceStore = new DeviceStore();
export const tabStore = new TabStore();

/** "Return to Homepage" and "Continue to Dongle update": a fresh device state, then the page. */
export function resetAndShow(tab: Tab): void {
  deviceStore.reset();
  tabStore.setTab(tab);
}
