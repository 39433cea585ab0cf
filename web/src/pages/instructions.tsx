// The instruction blocks of the device pages: what the user is asked to do
// in each device state. Bold runs are <b>; the rest is plain text.
import type { ComponentChildren } from "preact";
import { DeviceState, IMAGES, type CatalogImage } from "../tables";

const NBSP = "\u00a0";

/** The controller's Home button, drawn inline with the text. */
export const HomeIcon = () => (
  <img class="inline-icon home-icon" src={IMAGES.icon.icon_btn_tolk.src} width={18} height={18} alt={IMAGES.icon.icon_btn_tolk.alt} draggable={false} />
);

/** The controller's Menu button, drawn inline with the text. */
export const MenuIcon = () => (
  <img class="inline-icon menu-icon" src={IMAGES.icon.icon_btn_menu.src} width={14} height={14} alt={IMAGES.icon.icon_btn_menu.alt} draggable={false} />
);

const Line = ({ children, class: className }: { children?: ComponentChildren; class?: string }) => (
  <div class={className ? `line ${className}` : "line"}>{children}</div>
);

export type BodyEnding = "fret_neck" | "plain";
export type BannerPlacement = "standard" | "playstation";

function bodyMessage(state: string, ending: BodyEnding): ComponentChildren {
  switch (state) {
    case DeviceState.NOT_CONNECTED:
      return (
        <div class="message lines">
          <Line>
            <b>STEP 1</b>:
          </Line>
          <Line>
            <span class="note">(Skip to 1B if the guitar controller is already powered off)</span>
          </Line>
          <Line>
            {"A) Hold TOLK Home button "}
            <HomeIcon />
            {" for "}
            <b>10s</b>
            {" to "}
            <b>power off.</b>
          </Line>
          <Line>B) Plug the USB-A end of the charging cable into your PC.</Line>
          <Line class="step">
            <b>STEP 2</b>
            {": "}
            <b>Hold</b>
            {" the "}
            <b>Menu</b>
            {" "}
            <MenuIcon />
            {" , then plug USB-C end of the cable into the guitar controller."}
          </Line>
        </div>
      );
    case DeviceState.CONNECTED:
      return (
        <div class="message spaced">
          {"Your guitar controller is connected. Release the Menu button and "}
          <b>press Update</b>
          {" to start updating your firmware."}
        </div>
      );
    case DeviceState.FAILED_DEVICE_CONNECTED:
    case DeviceState.FAILED_DEVICE_DISCONNECTED:
      return (
        <div class="message lines">
          <Line>
            <b>STEP 1</b>:
          </Line>
          <Line>
            {"A) "}
            <b>Turn off</b>
            {" the guitar controller by holding the TOLK Home button "}
            <HomeIcon />
            {" for 10 seconds."}
          </Line>
          <Line>
            {"B) "}
            <b>Unplug</b>
            {" cable from the guitar controller."}
          </Line>
          <Line>{NBSP}</Line>
          <Line class="step">
            <b>STEP 2</b>
            {": Press Try Again and follow the instructions to restart the update."}
          </Line>
        </div>
      );
    case DeviceState.UPDATED:
      return (
        <div class="message spaced">
          {ending === "fret_neck"
            ? "Your guitar controller has finished updating and now has the ability to update your Fret Neck firmware."
            : "Your guitar controller has finished updating. You can now safely disconnect it or close the launcher."}
        </div>
      );
    default:
      // "UPDATING" and unknown states keep the block's place with one no-break space.
      return <div class="message">{NBSP}</div>;
  }
}

interface BannerGuitarBodyProps {
  state: string;
  banner: CatalogImage;
  placement: BannerPlacement;
  ending: BodyEnding;
}

/** The guitar body's instruction block: its banner and the message for the state. */
export function BannerGuitarBody({ state, banner, placement, ending }: BannerGuitarBodyProps) {
  return (
    <section class={`instructions body-instructions ${placement}`}>
      <div class="banner-row">
        <img class="banner" src={banner.src} alt={banner.alt} draggable={false} />
      </div>
      {bodyMessage(state, ending)}
    </section>
  );
}

function dongleMessage(state: string): ComponentChildren {
  switch (state) {
    case DeviceState.NOT_CONNECTED:
      return (
        <>
          <b>Hold Sync Button</b>
          {" and plug the wireless receiver into your PC."}
        </>
      );
    case DeviceState.CONNECTED:
      return (
        <>
          {"Your wireless receiver is connected. Release the Sync Button and "}
          <b>press Update</b>
          {" to start updating your firmware."}
        </>
      );
    case DeviceState.FAILED_DEVICE_CONNECTED:
    case DeviceState.FAILED_DEVICE_DISCONNECTED:
      return (
        <>
          <b>Unplug your wireless receiver</b>
          {" from your PC, then press Try Again and follow the instructions."}
        </>
      );
    case DeviceState.UPDATED:
      return "Your wireless receiver has finished updating. You can now safely disconnect it or close the launcher.";
    default:
      return NBSP;
  }
}

/** The receiver's instruction block: its picture and one line for the state. */
export function BannerGuitarDongle({ state }: { state: string }) {
  return (
    <section class="instructions dongle-instructions">
      <img class="dongle-banner" src={IMAGES.banner.guitar_dongle.src} alt={IMAGES.banner.guitar_dongle.alt} draggable={false} />
      <div class="message">{dongleMessage(state)}</div>
    </section>
  );
}
