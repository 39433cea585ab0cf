// The fret-neck guidance page: after a body update, how the body passes the
// new firmware on to its fret neck, and on to the receiver.
import { useState } from "preact/hooks";
import { closeWindow, openLink, useDeviceBinding } from "../binding";
import { ButtonDark, ButtonGD } from "../components/buttons";
import { SizedImage } from "../components/images";
import { PageHeading } from "../components/PageHeading";
import { TitleBar } from "../components/TitleBar";
import { resetAndShow } from "../stores";
import { CURRENT_FAMILY, IMAGES, LINKS, TITLES, Tab, type FamilyConfig, type VersionKey } from "../tables";

const TITLE_BY_PLATFORM: Record<string, string> = {
  guitar_xbox: TITLES.Guitar_XB,
  guitar_korvel: TITLES.Guitar_MP,
  guitar_ps: TITLES.Guitar_PS,
};

export function fretNeckTitle(platform: string): string {
  return Object.hasOwn(TITLE_BY_PLATFORM, platform) ? TITLE_BY_PLATFORM[platform] : TITLES.Default;
}

export function FretNeckPage({ family = CURRENT_FAMILY }: { family?: FamilyConfig }) {
  const platform = family.platform;
  // It listens to the guitar body's events and starts the body's monitor again.
  useDeviceBinding(platform);
  const versionKey = Object.hasOwn(TITLE_BY_PLATFORM, platform) ? (platform as VersionKey) : "app";
  // A link that could not be opened: its address, for the person to open.
  const [unopened, setUnopened] = useState<string | null>(null);
  const openTutorial = () => {
    const url = LINKS.GUITAR_NECK_FW_UPDATE_VIDEO;
    void openLink(url).then((opened) => setUnopened(opened ? null : url));
  };
  return (
    <div class="page fret-page no-select" data-platform={platform}>
      <TitleBar title={fretNeckTitle(platform)} showVersion={versionKey} displayLogo />
      <main class="fret-column">
        <img class="fret-banner" src={IMAGES.banner.guitar_fret.src} alt={IMAGES.banner.guitar_fret.alt} draggable={false} />
        <div class="fret-message">
          <div class="fret-title-row">
            <PageHeading class="fret-title">HOW TO UPDATE YOUR FRET NECK</PageHeading>
            <button type="button" class="tutorial" onClick={openTutorial}>
              <SizedImage image={IMAGES.btn.btn_guitar_neck_watch_tutorial} />
            </button>
          </div>
          {unopened && (
            <p class="link-fallback" role="status">
              The video could not be opened from here. Open this address in your browser:{" "}
              <span class="link-address">{unopened}</span>
            </p>
          )}
          <div class="fret-description">
            <p class="fret-intro">Your guitar body can now update the fret neck firmware. Follow the steps below.</p>
            <b>A)</b>
            {" "}
            <b>Power off the guitar controller, unplug the USB-C cable</b>
            {", and "}
            <b>unplug your dongle.</b>
            <br />
            <b>B)</b>
            {" While the controller is off, "}
            <b>hold Green, Yellow, and Orange</b>
            {", then "}
            <b>power it on using the TOLK Home button.</b>
            <br />
            <b>C)</b>
            {" The LEDs will flash "}
            <b>blue</b>
            {", then "}
            <b>green</b>
            {" to "}
            <b>confirm the update is complete.</b>
            <br />
          </div>
          <div class="fret-buttons">
            {family.canReset && (
              <ButtonGD onClick={() => resetAndShow(family.dongle)}>
                Continue to Dongle update
              </ButtonGD>
            )}
            {family.canReset && (
              <ButtonDark onClick={() => resetAndShow(Tab.home)}>
                Return to Homepage
              </ButtonDark>
            )}
            <ButtonDark onClick={closeWindow}>Close</ButtonDark>
          </div>
        </div>
      </main>
    </div>
  );
}
