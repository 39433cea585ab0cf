// What keeps a flash from being cut off by closing the updater, on every
// page from the page's start: the window's question (`window:close_requested`)
// answered in the page's own dialog, the note that the program ends with the
// flash, the browser's own question before the tab goes, and whether the
// browser host is still there at all.
import { signal, type Signal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { closeWindowAnyway } from "../binding";
import { isBrowserHost, listen, watchHost, type Unlisten } from "../bridge";
import { deviceStore } from "../stores";
import { DeviceState } from "../tables";
import {
  CLOSE_REQUESTED_EVENT,
  CLOSE_TEXT,
  CLOSE_TEXT_NOT_RESPONDING,
  ENDING_AFTER_FLASH_EVENT,
  ENDING_TEXT,
  endingAfterFlash,
  flashNotices,
} from "./flashNotices";

/** The window asked whether to close during a flash: the dialog is open. */
export const closeRequested: Signal<boolean> = signal(false);
/** Where focus was when the dialog opened. */
let focusBefore: Element | null = null;

/** Opens the close question (a second request while it is open changes nothing). */
export function askBeforeClosing(): void {
  if (closeRequested.peek()) return;
  focusBefore = document.activeElement;
  closeRequested.value = true;
}

/** Closes the question and gives focus back where it was, or to the page's heading if that has gone. */
export function endQuestion(): void {
  closeRequested.value = false;
  const target = focusBefore instanceof HTMLElement && focusBefore.isConnected ? focusBefore : document.querySelector<HTMLElement>("h1");
  focusBefore = null;
  // Once the page behind has been drawn without `inert` again.
  setTimeout(() => target?.focus({ preventScroll: true }), 0);
}
/** The browser host has gone (see hostWatch.ts); always false in the window. */
export const hostLost: Signal<boolean> = signal(false);

/** Warns before the browser tab goes while a flash runs (the browser asks in its own words). */
function warnBeforeUnload(event: BeforeUnloadEvent): void {
  event.preventDefault();
  // Older browsers ask only when a value is set.
  event.returnValue = "";
}

/**
 * Listens from the page's start, on every page: the window's close requests
 * and its signal that the program ends after the flash, and the browser
 * host's presence. In the browser host, while a device shows UPDATING and
 * the host is there, leaving the page asks first.
 */
export function useFlashGuard(): void {
  useEffect(() => {
    let closed = false;
    const removers: Unlisten[] = [];
    const keep = (registration: Promise<Unlisten>) =>
      registration.then(
        (unlisten) => (closed ? unlisten() : removers.push(unlisten)),
        () => {},
      );
    keep(listen(CLOSE_REQUESTED_EVENT, askBeforeClosing));
    keep(listen(ENDING_AFTER_FLASH_EVENT, () => (endingAfterFlash.value = true)));
    const unwatch = watchHost((lost) => (hostLost.value = lost));
    return () => {
      closed = true;
      unwatch();
      for (const unlisten of removers.splice(0)) unlisten();
    };
  }, []);

  const guarding = isBrowserHost() && deviceStore.deviceState.value === DeviceState.UPDATING && !hostLost.value;
  useEffect(() => {
    if (!guarding) return;
    window.addEventListener("beforeunload", warnBeforeUnload);
    return () => window.removeEventListener("beforeunload", warnBeforeUnload);
  }, [guarding]);
}

const TITLE_ID = "close-dialog-title";
const TEXT_ID = "close-dialog-text";

/**
 * The question before closing during a flash: a modal alert dialog. Wait is
 * the default (focused when it opens; Escape, and Enter anywhere but on
 * "Close anyway", choose it) and gives focus back where it was; "Close
 * anyway" closes the window with the flash still running (the window then
 * marks the flash as cut off). Tab and Shift+Tab stay within the dialog; the
 * page behind it is inert (the caller marks it).
 */
export function CloseDialog({ text, onWait = endQuestion }: { text: string; onWait?: () => void }) {
  const dialog = useRef<HTMLDivElement>(null);
  const wait = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    wait.current?.focus();
  }, []);
  useEffect(() => {
    // The whole document's keys while the question is open: focus may have
    // left the dialog for the page's body (a click beside it).
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape" || (event.key === "Enter" && !(event.target instanceof HTMLButtonElement))) {
        event.preventDefault();
        onWait();
      } else if (event.key === "Tab") {
        const controls = [...(dialog.current?.querySelectorAll<HTMLElement>("button") ?? [])];
        const at = controls.indexOf(document.activeElement as HTMLElement);
        const next = event.shiftKey ? (at <= 0 ? controls.length - 1 : at - 1) : (at + 1) % controls.length;
        event.preventDefault();
        controls[next]?.focus();
      }
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [onWait]);

  return (
    // A press beside the dialog keeps focus where it is.
    <div class="dialog-backdrop" onMouseDown={(event) => event.target === event.currentTarget && event.preventDefault()}>
      <div ref={dialog} class="close-dialog" role="alertdialog" aria-modal="true" aria-labelledby={TITLE_ID} aria-describedby={TEXT_ID}>
        <h2 id={TITLE_ID} class="close-dialog-title">
          Close the updater?
        </h2>
        <p id={TEXT_ID} class="close-dialog-text">
          {text}
        </p>
        <div class="close-dialog-buttons">
          <button ref={wait} type="button" class="button-dark button-gd" onClick={onWait}>
            Wait
          </button>
          <button
            type="button"
            class="button-dark"
            onClick={() => {
              closeWindowAnyway();
              onWait();
            }}
          >
            Close anyway
          </button>
        </div>
      </div>
    </div>
  );
}

/** The text of the close question: what is at stake for this flash. */
export function closeQuestionText(): string {
  return flashNotices.notResponding() && deviceStore.deviceState.value === DeviceState.UPDATING ? CLOSE_TEXT_NOT_RESPONDING : CLOSE_TEXT;
}

/** "The updater will close when the update ends.": said politely once, shown while the program waits. */
export function EndingNote() {
  return (
    <div class="ending-note" aria-live="polite">
      {endingAfterFlash.value && ENDING_TEXT}
    </div>
  );
}
