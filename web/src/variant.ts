// What the build's device family decides on the home page and the fret-neck page.
import { CURRENT_FAMILY, IMAGES, TITLES, type FamilyConfig, type SizedCatalogImage, type VersionKey } from "./tables";

export interface Variant {
  /** command the home page sends on every opening; none for a family without one */
  prepareCommand?: string;
  bodyButton: SizedCatalogImage;
  dongleButton: SizedCatalogImage;
  title: string;
  versionKey: VersionKey;
}

const buttons = IMAGES.btn.platform.guitar;

const BY_PLATFORM: Record<string, Variant> = {
  guitar_ps: {
    prepareCommand: "guitar_ps_prepare_update",
    bodyButton: buttons.body_ps,
    dongleButton: buttons.dongle_ps,
    title: TITLES.Guitar_PS,
    versionKey: "guitar_ps",
  },
  guitar_xbox: {
    prepareCommand: "guitar_xbox_prepare_update",
    bodyButton: buttons.body_xb,
    dongleButton: buttons.dongle_xb,
    title: TITLES.Guitar_XB,
    versionKey: "guitar_xbox",
  },
  guitar_korvel: {
    prepareCommand: "guitar_korvel_prepare_update",
    bodyButton: buttons.body,
    dongleButton: buttons.dongle,
    title: TITLES.Guitar_MP,
    versionKey: "guitar_korvel",
  },
};

const FALLBACK: Variant = {
  bodyButton: buttons.body,
  dongleButton: buttons.dongle,
  title: TITLES.Default,
  versionKey: "app",
};

export function variantOf(family: FamilyConfig): Variant {
  return Object.hasOwn(BY_PLATFORM, family.platform) ? BY_PLATFORM[family.platform] : FALLBACK;
}

export const CURRENT_VARIANT: Variant = variantOf(CURRENT_FAMILY);
