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

}  // namespace tolk::webview2_standin
