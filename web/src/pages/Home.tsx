// The home page: the user picks the guitar body or the receiver.
import { useEffect } from "preact/hooks";
import { invoke } from "../bridge";
import { closeWindow } from "../binding";
import { SizedImage, TextImage } from "../components/images";
import { PageHeading } from "../components/PageHeading";
import { TitleBar } from "../components/TitleBar";
import { tabStore } from "../stores";
import { CURRENT_FAMILY, IMAGES } from "../tables";
import { CURRENT_VARIANT } from "../variant";

export function Home() {
  const variant = CURRENT_VARIANT;
  useEffect(() => {
    // Sent on every opening; its answer is not shown.
    if (variant.prepareCommand) invoke(variant.prepareCommand).catch(() => {});
  }, []);
  return (
    <div class="page home">
      <TitleBar title={variant.title} showVersion={variant.versionKey} displayLogo />
      <main class="home-body">
        <PageHeading class="home-prompt">Select what you would like to update:</PageHeading>
        <div class="home-choices">
          <button type="button" class="home-choice" data-device="body" onClick={() => tabStore.setTab(CURRENT_FAMILY.body)}>
            <SizedImage image={variant.bodyButton} />
          </button>
          <button type="button" class="home-choice" data-device="dongle" onClick={() => tabStore.setTab(CURRENT_FAMILY.dongle)}>
            <SizedImage image={variant.dongleButton} />
          </button>
        </div>
        <button type="button" class="home-close" onClick={closeWindow}>
          <TextImage image={IMAGES.text.btn_close} />
        </button>
      </main>
    </div>
  );
}
