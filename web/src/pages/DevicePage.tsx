// The six device pages: one component and a table of what tells them apart.
import { useDeviceBinding } from "../binding";
import { PageHeading } from "../components/PageHeading";
import { hostLost } from "../help/closeGuard";
import { StoppedNote } from "../help/flashNote";
import { flashNotices, noticeText } from "../help/flashNotices";
import { useFlashWatch } from "../help/flashWatch";
import { NotDetectedHelp, drivesSeen, useNotDetected } from "../help/notDetected";
import { SupportCopy } from "../help/support";
import { TitleBar } from "../components/TitleBar";
import { deviceStore } from "../stores";
import { DeviceState, IMAGES, TITLES, Tab, type CatalogImage, type VersionKey } from "../tables";
import { BannerGuitarBody, BannerGuitarDongle, type BannerPlacement, type BodyEnding } from "./instructions";
import { ControlBar, FAILURE_TEXT, ProgressBar, isFailed, type DeviceKind } from "./status";

export interface DevicePageConfig {
  platform: VersionKey;
  title: string;
  kind: DeviceKind;
  /** guitar body pages only */
  body?: { banner: CatalogImage; placement: BannerPlacement; ending: BodyEnding };
}

export type DeviceTab =
  | Tab.guitar_body
  | Tab.guitar_body_xb
  | Tab.guitar_body_ps
  | Tab.guitar_dongle
  | Tab.guitar_dongle_xb
  | Tab.guitar_dongle_ps;

export const DEVICE_PAGES: Record<DeviceTab, DevicePageConfig> = {
  [Tab.guitar_body]: {
    platform: "guitar_korvel",
    title: TITLES.Guitar_MP,
    kind: "body",
    body: { banner: IMAGES.banner.guitar_body, placement: "standard", ending: "fret_neck" },
  },
  [Tab.guitar_body_xb]: {
    platform: "guitar_xbox",
    title: TITLES.Guitar_XB,
    kind: "body",
    body: { banner: IMAGES.banner.guitar_body_xb, placement: "standard", ending: "fret_neck" },
  },
  [Tab.guitar_body_ps]: {
    platform: "guitar_ps",
    title: TITLES.Guitar_PS,
    kind: "body",
    body: { banner: IMAGES.banner.guitar_body_ps, placement: "playstation", ending: "plain" },
  },
  [Tab.guitar_dongle]: {
    platform: "guitar_korvel_dongle",
    title: "TOLK Guitar Controller Wireless Receiver Multi-platform Firmware Updater",
    kind: "dongle",
  },
  [Tab.guitar_dongle_xb]: {
    platform: "guitar_xbox_dongle",
    title: "TOLK Guitar Controller Wireless Receiver Xbox Firmware Updater",
    kind: "dongle",
  },
  [Tab.guitar_dongle_ps]: {
    platform: "guitar_ps_dongle",
    title: TITLES.Guitar_PS,
    kind: "dongle",
  },
};

/** The page's heading; the design shows none, so only assistive technology reads it. */
const HEADINGS: Record<DeviceKind, string> = {
  body: "Guitar controller update",
  dongle: "Wireless receiver update",
};

export function DevicePage({ config }: { config: DevicePageConfig }) {
  useDeviceBinding(config.platform);
  const state = deviceStore.deviceState.value;
  const progress = deviceStore.progressState.value;
  const flash = useFlashWatch(state, progress, flashNotices.retries.value);
  const notDetected = useNotDetected(config.platform, state);
  // A notice of the backend's: an interrupted last flash or a busy device
  // stands as the failure text; a device that stopped answering, with the flash.
  const notice = flashNotices.shown(state);
  const failureNotice = notice && notice.kind !== "not_responding" ? noticeText(notice) : null;
  const notResponding = notice?.kind === "not_responding" ? notice : null;
  const updating = state === DeviceState.UPDATING;
  // The browser host went in the middle of the flash: nothing more will come.
  const lost = updating && hostLost.value;
  const retry = updating ? flashNotices.retry.value : null;
  return (
    <div class="page device-page no-select" data-platform={config.platform}>
      <TitleBar title={config.title} showVersion={config.platform} displayLogo />
      <main class="device-column">
        <PageHeading class="visually-hidden" watch={state}>
          {HEADINGS[config.kind]}
        </PageHeading>
        {config.body ? <BannerGuitarBody state={state} {...config.body} /> : <BannerGuitarDongle state={state} />}
        {/* Placed over the page's free space; polite regions that are always there. */}
        <div class={`not-detected-help ${config.kind}`} aria-live="polite">
          {notDetected && <NotDetectedHelp kind={config.kind} seen={drivesSeen.value} />}
        </div>
        <StoppedNote
          stop={flash.stop}
          platform={config.platform}
          status={state}
          progress={progress}
          retry={retry}
          notResponding={notResponding}
          hostLost={lost}
          kind={config.kind}
        />
        <ControlBar
          state={state}
          kind={config.kind}
          platform={config.platform}
          timeLeft={lost ? null : flash.timeLeft}
          notice={failureNotice}
          unplug={notResponding !== null}
        />
        {isFailed(state) && (
          <SupportCopy class="support-corner" platform={config.platform} status={state} failure={failureNotice ?? FAILURE_TEXT} />
        )}
        <ProgressBar state={state} progress={progress} />
      </main>
    </div>
  );
}
