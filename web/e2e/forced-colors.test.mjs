// Forced colours (Windows contrast themes), dark and light, in Chromium's
// emulation against a stand-in host: every word the page shows stays
// readable. Screenshots of each page and state are kept as artifacts
// (forced-<theme>-*.png).
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { buildPage, launchChromium, openPage, screenshot, startFakeHost, waitFor } from "./support.mjs";

let browser;
let host;
before(async () => {
  browser = await launchChromium();
  host = await startFakeHost(buildPage());
});
after(async () => {
  await host?.close();
  await browser?.close();
});

/** What forced colours must give: no picture of words drawn, each one's words drawn instead, in a system colour. */
async function wordsReplacePictures(page) {
  return page.evaluate(() => {
    const shown = (element) => getComputedStyle(element).display !== "none" && element.getClientRects().length > 0;
    return {
      picturesShown: [...document.querySelectorAll(".text-picture")].filter(shown).map((img) => img.getAttribute("src")),
      words: [...document.querySelectorAll(".forced-words")].filter(shown).map((span) => span.textContent),
      hiddenWords: [...document.querySelectorAll(".forced-words")].filter((span) => !shown(span) && span.closest(".page")).length,
      buttonsWithoutBorder: [...document.querySelectorAll("button:not(.title-close):not(.help-link)")]
        .filter(shown)
        .filter((button) => parseFloat(getComputedStyle(button).borderTopWidth) < 1)
        .map((button) => button.textContent),
    };
  });
}

for (const theme of ["dark", "light"]) {
  describe(`forced colours, ${theme} theme`, () => {
    let page;
    before(async () => {
      page = await openPage(browser, host.url);
      await page.emulateMedia({ forcedColors: "active", colorScheme: theme });
    });
    after(() => page?.close());

    const backend = async (name, payload) => {
      const logged = host.calls.length;
      host.send(name, payload);
      await waitFor(() => host.calls.slice(logged).some((call) => call.name === "rslog"), `rslog of ${name}`);
      await page.evaluate(() => new Promise((drawn) => requestAnimationFrame(() => setTimeout(drawn, 0))));
    };

    it("home page: the close button's and the word mark's pictures give way to words", async () => {
      const found = await wordsReplacePictures(page);
      assert.deepEqual(found.picturesShown, []);
      assert.deepEqual(found.words.sort(), ["Close", "TOLK", "×"]);
      assert.deepEqual(found.buttonsWithoutBorder, []);
      await screenshot(page, `forced-${theme}-home`);
    });

    it("device page: each state's words, buttons with borders, the fill in a system colour", async () => {
      await page.locator('[data-device="body"]').click();
      await waitFor(() => host.streamCount() > 0, "the event stream");
      await screenshot(page, `forced-${theme}-body-1-not-connected`);

      await backend("guitar_korvel:status", "CONNECTED");
      let found = await wordsReplacePictures(page);
      assert.deepEqual(found.picturesShown, []);
      assert.ok(found.words.includes("Update"));
      assert.deepEqual(found.buttonsWithoutBorder, []);
      await screenshot(page, `forced-${theme}-body-2-connected`);

      await backend("guitar_korvel:status", "UPDATING");
      await backend("guitar_korvel:update_progress", 42);
      found = await wordsReplacePictures(page);
      assert.ok(found.words.includes("DO NOT DISCONNECT"));
      const fill = await page.locator(".fill").evaluate((element) => getComputedStyle(element).backgroundColor);
      const canvas = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.notEqual(fill, canvas, "the fill stands out from the page");
      assert.notEqual(fill, "rgb(28, 184, 34)", "the fill takes the system's colour, not the page's green");
      await screenshot(page, `forced-${theme}-body-3-updating`);

      await backend("guitar_korvel:status", "FAILED_DEVICE_CONNECTED");
      found = await wordsReplacePictures(page);
      assert.deepEqual(found.picturesShown, []);
      assert.ok(found.words.includes("UPDATE FAILED - PLEASE RECONNECT AND TRY AGAIN"));
      assert.deepEqual(found.buttonsWithoutBorder, []);
      await screenshot(page, `forced-${theme}-body-4-failed`);

      await backend("guitar_korvel:status", "UPDATED");
      found = await wordsReplacePictures(page);
      assert.ok(found.words.includes("Continue to Fret Neck update"));
      await screenshot(page, `forced-${theme}-body-5-updated`);

      // Keyboard focus: the ring in the system's highlight colour.
      await page.keyboard.press("Tab");
      const ring = await page.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        return { style: style.outlineStyle, width: style.outlineWidth };
      });
      assert.deepEqual(ring, { style: "solid", width: "2px" });
      await screenshot(page, `forced-${theme}-body-6-focus`);
      await page.locator(".fret-neck-button").click();
      await screenshot(page, `forced-${theme}-fret-neck`);
    });
  });
}
