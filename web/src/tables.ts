// The page's fixed tables: page identifiers, device states, device families,
// firmware versions, titles, links and the image catalogue.

/** Page identifiers; the numeric values are fixed (the family table stores them). */
export enum Tab {
  home = 0,
  guitar_body = 1,
  guitar_body_xb = 2,
  guitar_body_ps = 3,
  guitar_dongle = 4,
  guitar_dongle_xb = 5,
  guitar_dongle_ps = 6,
  guitar_neck_update_tip = 7,
}

/** The six status strings the backend sends, under the page's member names. */
export const DeviceState = {
  NOT_CONNECTED: "NOT CONNECTED",
  CONNECTED: "CONNECTED",
  UPDATING: "UPDATING",
  UPDATED: "UPDATED",
  FAILED_DEVICE_CONNECTED: "FAILED_DEVICE_CONNECTED",
  FAILED_DEVICE_DISCONNECTED: "FAILED_DEVICE_DISCONNECTED",
} as const;
export type DeviceState = (typeof DeviceState)[keyof typeof DeviceState];

export interface FamilyConfig {
  /** the family's guitar body page */
  body: Tab;
  /** the family's receiver page */
  dongle: Tab;
  /** Platform key of the family's guitar body */
  platform: string;
  /** whether pages offer the way back home and on to the receiver */
  canReset: boolean;
}

export const FAMILIES = {
  PS: { body: 3, dongle: 6, platform: "guitar_ps", canReset: true },
  XB: { body: 2, dongle: 5, platform: "guitar_xbox", canReset: true },
  MP: { body: 1, dongle: 4, platform: "guitar_korvel", canReset: true },
} as const satisfies Record<string, FamilyConfig>;
export type FamilyKey = keyof typeof FAMILIES;

/** Picks the build's family from its setting; no setting means the multi-platform family. */
export function familyFromSetting(setting: string | undefined): FamilyConfig {
  if (setting === undefined || setting === "") return FAMILIES.MP;
  if (!Object.hasOwn(FAMILIES, setting)) throw new Error(`unknown device family "${setting}" (MP, XB or PS)`);
  return FAMILIES[setting as FamilyKey];
}

/** The family this build of the page serves (build setting VITE_TOLK_FAMILY). */
export const CURRENT_FAMILY: FamilyConfig = familyFromSetting(import.meta.env.VITE_TOLK_FAMILY);

export const FIRMWARE_VERSIONS = {
  app: "v2.0.0",
  guitar_korvel: "v3.3.0",
  guitar_korvel_dongle: "v3.3.0",
  guitar_xbox: "v3.2.0",
  guitar_xbox_dongle: "v3.2.0",
  guitar_ps: "v2.3.0",
  guitar_ps_dongle: "v2.3.0",
} as const;
export type VersionKey = keyof typeof FIRMWARE_VERSIONS;

export const TITLES = {
  Guitar_MP: "TOLK Guitar Controller Multi-platform Firmware Updater",
  Guitar_XB: "TOLK Guitar Controller Xbox Firmware Updater",
  Guitar_PS: "TOLK Guitar Controller PlayStation Firmware Updater",
  Default: "TOLK Controller Firmware Updater",
} as const;

/** Default tutorial link when the build passes none: a web search for the fret-neck guide. */
const DEFAULT_TUTORIAL_URL = "https://www.youtube.com/results?search_query=TOLK+guitar+fret+neck+firmware+update";

export const LINKS = {
  GUITAR_NECK_FW_UPDATE_VIDEO: import.meta.env.VITE_TUTORIAL_URL || DEFAULT_TUTORIAL_URL,
} as const;

/**
 * A catalogue entry; width and height are its display size in CSS pixels
 * where it has one. `alt` is the image's text alternative: the words the
 * image carries (a person using speech input says what they see), or empty
 * for a picture that only decorates.
 */
export interface CatalogImage {
  src: string;
  alt: string;
  width?: number;
  height?: number;
}

export interface SizedCatalogImage extends CatalogImage {
  width: number;
  height: number;
}

const sized = (src: string, width: number, height: number, alt: string): SizedCatalogImage => ({ src, width, height, alt });

/** Decorative: the words around it say what it shows. */
const DECORATIVE = "";

export const IMAGES = {
  logo_tolk: { src: "/imgs/logo_tolk.svg", alt: "TOLK" },
  icon_close: { src: "/imgs/icon_close.png", alt: DECORATIVE },
  banner_controller: { src: "/imgs/banner_controller.svg", alt: DECORATIVE },
  logo_fenwa_pad: { src: "/imgs/logo_fenwa_pad.svg", alt: "FENWA PAD" },
  text: {
    do_not_disconnect: sized("/imgs/text/text_do_not_disconnecet.svg", 108, 11, "DO NOT DISCONNECT"),
    update_failed: sized("/imgs/text/text_update_failed.svg", 308, 11, "UPDATE FAILED - PLEASE RECONNECT AND TRY AGAIN"),
    btn_close: sized("/imgs/text/text_btn_close.svg", 65, 11, "Close"),
    device_status: sized("/imgs/text/text_device_status.svg", 90, 11, "DEVICE STATUS"),
    connected: sized("/imgs/text/text_connected.svg", 80, 11, "CONNECTED"),
    not_connected: sized("/imgs/text/text_not_connected.svg", 100, 11, "NOT CONNECTED"),
    updating: sized("/imgs/text/text_updating.svg", 70, 11, "UPDATING"),
    complete: sized("/imgs/text/text_complete.svg", 80, 11, "COMPLETE"),
    desc: sized(
      "/imgs/text/text_desc.svg",
      428,
      30,
      "Choose the device you want to update, connect it to your PC and follow the steps on screen. Keep it plugged in until it is complete.",
    ),
    btn_update: sized("/imgs/text/text_btn_update.svg", 65, 12, "Update"),
  },
  btn: {
    update: { src: "/imgs/btn/btn_update.svg", alt: "Update" },
    btn_fret_neck_update: sized("/imgs/btn/btn_fret_neck_update.svg", 196, 33, "Continue to Fret Neck update"),
    btn_guitar_neck_watch_tutorial: sized("/imgs/btn/btn_guitar_neck_watch_tutorial.png", 108, 80, "Watch guide"),
    platform: {
      guitar: {
        body: sized("/imgs/btn/btn_platform_guitar_body.png", 166, 159, "Guitar Controller, Multi-Platform"),
        body_xb: sized("/imgs/btn/btn_platform_guitar_body_xb.png", 166, 159, "Guitar Controller, Xbox"),
        body_ps: sized("/imgs/btn/btn_platform_guitar_body_ps.png", 166, 159, "Guitar Controller, PlayStation"),
        dongle: sized("/imgs/btn/btn_platform_guitar_dongle.png", 166, 159, "Wireless Receiver, Multi-Platform"),
        dongle_xb: sized("/imgs/btn/btn_platform_guitar_dongle_xb.png", 166, 159, "Wireless Receiver, Xbox"),
        dongle_ps: sized("/imgs/btn/btn_platform_guitar_dongle_ps.png", 166, 159, "Wireless Receiver, PlayStation"),
      },
    },
  },
  banner: {
    guitar_body: { src: "/imgs/banner/guitar_body.png", alt: "The MULTI-PLATFORM guitar controller with the USB-C cable plugged into its edge" },
    guitar_body_xb: { src: "/imgs/banner/guitar_body_xb.png", alt: "The XBOX guitar controller with the USB-C cable plugged into its edge" },
    guitar_body_ps: { src: "/imgs/banner/guitar_body_ps.png", alt: "The PLAYSTATION guitar controller with the USB-C cable plugged into its edge" },
    guitar_dongle: { src: "/imgs/banner/guitar_dongle.png", alt: "The wireless receiver with its SYNC button" },
    guitar_fret: { src: "/imgs/banner/guitar_fret.png", alt: DECORATIVE },
  },
  icon: {
    icon_btn_menu: { src: "/imgs/icon/icon_btn_menu.png", alt: DECORATIVE },
    icon_btn_tolk: { src: "/imgs/icon/icon_btn_tolk.png", alt: DECORATIVE },
  },
} as const;

/** Box of a `TextImage`: as wide as the text would be at 13 px, as high as the catalogue says. */
export function textImageBox(image: SizedCatalogImage): { width: number; height: number } {
  return { width: Math.floor((image.width * 13) / image.height), height: image.height };
}
