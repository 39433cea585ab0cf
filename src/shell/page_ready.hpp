// The first frame is the finished page: what every window host shares.
//
// A window host keeps its window hidden while the page loads; once the page
// has loaded, it runs kPageReadyScript in it, and shows the window when the
// script's promise settles: the page's fonts and pictures are in, and its
// first frame is the finished page. A page that is not ready
// kShowPageAnyway after it began to come (each host says from which of its
// events it counts) is shown all the same, ready or not (a script that
// hangs, a picture that never comes): no person waits on nothing. A page
// that fails to load is shown at once.
#pragma once

#include <chrono>
#include <string_view>

namespace tolk::shell {

// The body of an async function, run in the page once it has loaded:
// resolves, with the page's background colour (as the page's computed style
// gives it, such as "rgb(12, 12, 12)"), when everything the page shows is
// ready to be drawn. The window is not shown yet, so nothing may have laid
// the page out on its own: laying it out makes it ask for the fonts its
// text uses; then the fonts and every picture of the page are awaited (a
// picture is in once it is `complete` or has fired `load` or `error`: one
// that fails will not come), and the page is laid out once more with them.
// Nothing here waits for a frame to be drawn: a page whose window is hidden
// draws none. Layout, `load` and document.fonts.ready go on in a hidden
// page; image.decode() and requestAnimationFrame wait for the compositor's
// next frame, which in Chromium (WebView2 on Windows) a hidden widget never
// makes, so they would hold the window back until kShowPageAnyway.
inline constexpr std::string_view kPageReadyScript = R"JS(
document.body.getBoundingClientRect();
await document.fonts.ready;
await Promise.all(Array.from(document.images, (image) => image.complete ? null : new Promise((settled) => {
  image.addEventListener("load", settled, { once: true });
  image.addEventListener("error", settled, { once: true });
})));
document.body.getBoundingClientRect();
return getComputedStyle(document.body).backgroundColor;
)JS";

inline constexpr std::chrono::milliseconds kShowPageAnyway{3000};

}  // namespace tolk::shell
