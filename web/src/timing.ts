// How long the page waits before it helps: the product's figures, which a
// test may shorten by setting `window.__TOLK_PAGE_TIMING__` before the page's
// script runs (only positive numbers of milliseconds are taken).

export interface PageTiming {
  /** NOT CONNECTED this long: the help for a device that is not detected */
  notDetectedMs: number;
  /** UPDATING without a change of the percentage this long: progress has stopped */
  stoppedMs: number;
  /** stopped this long: the way to support is offered too */
  supportMs: number;
  /** the flash this old (and past MIN_ESTIMATE_PERCENT): the time left is estimated */
  estimateAfterMs: number;
  /** the estimate's text changes at most this often */
  estimateEveryMs: number;
}

export const DEFAULT_TIMING: PageTiming = {
  notDetectedMs: 30_000,
  stoppedMs: 20_000,
  supportMs: 180_000,
  estimateAfterMs: 3_000,
  estimateEveryMs: 1_000,
};

declare global {
  interface Window {
    __TOLK_PAGE_TIMING__?: Partial<Record<keyof PageTiming, unknown>>;
  }
}

/** The defaults with every valid override of `overrides` applied. */
export function timingFrom(overrides: Window["__TOLK_PAGE_TIMING__"]): PageTiming {
  const timing = { ...DEFAULT_TIMING };
  if (overrides && typeof overrides === "object") {
    for (const key of Object.keys(DEFAULT_TIMING) as (keyof PageTiming)[]) {
      const value = overrides[key];
      if (typeof value === "number" && Number.isFinite(value) && value > 0) timing[key] = value;
    }
  }
  return timing;
}

export const TIMING: PageTiming = timingFrom(typeof window === "undefined" ? undefined : window.__TOLK_PAGE_TIMING__);
