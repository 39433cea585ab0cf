import { describe, expect, it } from "vitest";
import { FAMILIES, IMAGES, Tab, familyFromSetting, textImageBox } from "../src/tables";
import { variantOf } from "../src/variant";
import { fretNeckTitle } from "../src/pages/FretNeckPage";

describe("fixed tables", () => {
  it("keeps the numeric page identifiers", () => {
    expect([Tab.home, Tab.guitar_body, Tab.guitar_body_xb, Tab.guitar_body_ps]).toEqual([0, 1, 2, 3]);
    expect([Tab.guitar_dongle, Tab.guitar_dongle_xb, Tab.guitar_dongle_ps, Tab.guitar_neck_update_tip]).toEqual([4, 5, 6, 7]);
  });

  it.each([
    [IMAGES.text.do_not_disconnect, 127, 11],
    [IMAGES.text.update_failed, 364, 11],
    [IMAGES.text.btn_close, 76, 11],
    [IMAGES.text.desc, 185, 30],
    [IMAGES.text.btn_update, 70, 12],
  ])("gives the text image %j a box of %i x %i", (image, width, height) => {
    expect(textImageBox(image)).toEqual({ width, height });
  });

  it.each([
    [undefined, FAMILIES.MP],
    ["", FAMILIES.MP],
    ["MP", FAMILIES.MP],
    ["XB", FAMILIES.XB],
    ["PS", FAMILIES.PS],
  ])("build setting %j chooses its family", (setting, family) => {
    expect(familyFromSetting(setting)).toBe(family);
  });

  it.each(["mp", "toString", "GUITAR"])("refuses the build setting %j", (setting) => {
    expect(() => familyFromSetting(setting)).toThrow(/unknown device family/);
  });
});

describe("build variants", () => {
  it.each([
    ["PS", "guitar_ps_prepare_update", "btn_platform_guitar_body_ps", "btn_platform_guitar_dongle_ps", "TOLK Guitar Controller PlayStation Firmware Updater", "guitar_ps"],
    ["XB", "guitar_xbox_prepare_update", "btn_platform_guitar_body_xb", "btn_platform_guitar_dongle_xb", "TOLK Guitar Controller Xbox Firmware Updater", "guitar_xbox"],
    ["MP", "guitar_korvel_prepare_update", "btn_platform_guitar_body.png", "btn_platform_guitar_dongle.png", "TOLK Guitar Controller Multi-platform Firmware Updater", "guitar_korvel"],
  ] as const)("%s: prepares with %s and shows its own buttons, title and version", (key, prepare, body, dongle, title, version) => {
    const variant = variantOf(FAMILIES[key]);
    expect(variant.prepareCommand).toBe(prepare);
    expect(variant.bodyButton.src).toContain(body);
    expect(variant.dongleButton.src).toContain(dongle);
    expect(variant.title).toBe(title);
    expect(variant.versionKey).toBe(version);
    expect(fretNeckTitle(FAMILIES[key].platform)).toBe(title);
  });

  it("falls back to no preparation, the default title and the app version for another platform", () => {
    const variant = variantOf({ body: 1, dongle: 4, platform: "dovra", canReset: true });
    expect(variant.prepareCommand).toBeUndefined();
    expect(variant.bodyButton).toBe(IMAGES.btn.platform.guitar.body);
    expect(variant.title).toBe("TOLK Controller Firmware Updater");
    expect(variant.versionKey).toBe("app");
    expect(fretNeckTitle("dovra")).toBe("TOLK Controller Firmware Updater");
  });
});
