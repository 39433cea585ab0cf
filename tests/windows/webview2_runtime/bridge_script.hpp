// The page side of WebView2's web messages, added to every document before
// any script the program adds ("window.chrome.webview", documented in
// "Interop of native-side and web-side code" and in the reference of
// ICoreWebView2::PostWebMessageAsJson and WebMessageReceived):
// - window.chrome.webview.postMessage(message) sends the message as JSON
//   through the DevTools binding __tolkStandInPost (the binding's call
//   names its execution context, from which the stand-in takes the
//   document's address: the Source);
// - what the host posts arrives as a "message" event whose data is the
//   parsed JSON (PostWebMessageAsJson) or the string (...AsString), through
//   __tolkStandInDeliver, which only the stand-in calls.
#pragma once

namespace tolk::webview2_standin {

inline constexpr char kPostBinding[] = "__tolkStandInPost";

inline constexpr char kBridgeScript[] = R"JS((() => {
  "use strict";
  const post = globalThis.__tolkStandInPost;
  if (typeof post !== "function" || (window.chrome && window.chrome.webview)) return;
  const events = new EventTarget();
  const webview = Object.freeze({
    postMessage(message) {
      const text = JSON.stringify(message);
      if (text === undefined) throw new TypeError("postMessage: the message is not serialisable");
      post(text);
    },
    addEventListener: (type, listener, options) => events.addEventListener(type, listener, options),
    removeEventListener: (type, listener, options) => events.removeEventListener(type, listener, options),
  });
  if (!window.chrome) window.chrome = {};
  Object.defineProperty(window.chrome, "webview", { value: webview, enumerable: true });
  // messages: [[isJson, text], ...] in the order they were posted.
  Object.defineProperty(window, "__tolkStandInDeliver", {
    value: (messages) => {
      for (const [isJson, text] of messages) {
        events.dispatchEvent(new MessageEvent("message", { data: isJson ? JSON.parse(text) : text }));
      }
    },
  });
})();
)JS";

// How the web view draws, for the "hidden parent" knob (README.md): the
// script is added to every new document with its state in place of
// __STATE__ and the colour in place of __COLOUR__; the stand-in calls
// window.__tolkStandInDrawing(state, colour) for the current document.
//   "hidden": document.visibilityState is "hidden", image.decode() and
//             requestAnimationFrame wait (Chromium's decode() and animation
//             frames wait for the compositor, which a hidden widget does not
//             run: "HTMLImageElement.decode()" in the HTML standard resolves
//             once the image can be drawn "without delay"; a hidden page
//             makes no rendering updates);
//   "blank":  as "hidden", and the page is covered by a plain layer of the
//             web view's background colour that takes every click
//             (WebView2Feedback #4763, #1077, #5673: a web view made while
//             its parent window was hidden stays blank and ignores the mouse);
//   "drawn":  the page as it is.
inline constexpr char kDrawingScript[] = R"JS((() => {
  "use strict";
  if (window.__tolkStandInDrawing) return;
  let state = "__STATE__";
  const cover = document.createElement("tolk-standin-blank");
  cover.style.cssText =
    "position:fixed;inset:0;z-index:2147483647;display:block;pointer-events:auto;background:__COLOUR__";
  for (const type of ["pointerdown", "pointerup", "mousedown", "mouseup", "click", "dblclick", "contextmenu"]) {
    cover.addEventListener(type, (event) => { event.preventDefault(); event.stopImmediatePropagation(); }, true);
  }
  const waiting = [];
  const frames = new Map();
  let nextFrame = -1;
  const decode = HTMLImageElement.prototype.decode;
  HTMLImageElement.prototype.decode = function () {
    if (state === "drawn") return decode.call(this);
    return new Promise((resolve) => waiting.push(resolve)).then(() => decode.call(this));
  };
  const requestFrame = window.requestAnimationFrame.bind(window);
  const cancelFrame = window.cancelAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => {
    if (state === "drawn") return requestFrame(callback);
    const id = nextFrame--;
    frames.set(id, callback);
    return id;
  };
  window.cancelAnimationFrame = (id) => (id < 0 ? frames.delete(id) : cancelFrame(id));
  Object.defineProperty(Document.prototype, "visibilityState", {
    configurable: true, get: () => (state === "drawn" ? "visible" : "hidden"),
  });
  Object.defineProperty(Document.prototype, "hidden", { configurable: true, get: () => state !== "drawn" });
  const placeCover = () => {
    if (state !== "blank") return cover.remove();
    if (document.documentElement) document.documentElement.appendChild(cover);
    else document.addEventListener("readystatechange", placeCover, { once: true });
  };
  Object.defineProperty(window, "__tolkStandInDrawing", {
    value: (next, colour) => {
      const wasVisible = state === "drawn";
      state = next;
      cover.style.background = colour;
      placeCover();
      if (state === "drawn") {
        for (const resolve of waiting.splice(0)) resolve();
        for (const callback of frames.values()) requestFrame(callback);
        frames.clear();
      }
      if (wasVisible !== (state === "drawn")) document.dispatchEvent(new Event("visibilitychange"));
    },
  });
  placeCover();
})();
)JS";

// The page side of MoveFocus ("ICoreWebView2Controller::MoveFocus",
// COREWEBVIEW2_MOVE_FOCUS_REASON): the element that last had the focus is
// remembered (focusin); move(reason) focuses it again for PROGRAMMATIC (0),
// the first element that Tab reaches for NEXT (1), the last for PREVIOUS
// (2), and answers which element has the focus then ("button.update-button",
// "none"). leave() takes the focus out of the page, keeping what had it,
// as when the web view's window loses the keyboard focus.
inline constexpr char kFocusScript[] = R"JS((() => {
  "use strict";
  if (window.__tolkStandInFocus) return;
  let last = null;
  addEventListener("focusin", (event) => { last = event.target; }, true);
  const describe = (element) => {
    if (!element || element === document.body || element === document.documentElement) return "none";
    let text = element.tagName.toLowerCase();
    if (element.id) text += "#" + element.id;
    for (const name of element.classList) text += "." + name;
    return text;
  };
  const tabbable = () =>
    Array.from(document.querySelectorAll("a[href], button, input, select, textarea, [tabindex]")).filter(
      (element) => !element.disabled && element.tabIndex >= 0 && element.getClientRects().length > 0);
  Object.defineProperty(window, "__tolkStandInFocus", { value: Object.freeze({
    move(reason) {
      const all = tabbable();
      const target = reason === 1 ? all[0] : reason === 2 ? all[all.length - 1] : last;
      if (target && target.isConnected) target.focus();
      return describe(document.activeElement);
    },
    leave() {
      const element = document.activeElement;
      if (element && element !== document.body) { last = element; element.blur(); }
    },
    describe: () => describe(document.activeElement),
  }) });
})();
)JS";

}  // namespace tolk::webview2_standin
