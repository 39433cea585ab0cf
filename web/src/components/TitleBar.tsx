// The frame at the top of every page: the bar (the window's only frame and
// its drag area), the version line and the word mark. All three sit in the
// page's banner landmark; the line and the mark are placed below the bar.
import { DRAG_REGION_ATTRIBUTE } from "../bridge";
import { ForcedWords } from "./images";
import { closeWindow } from "../binding";
import { FIRMWARE_VERSIONS, IMAGES, type VersionKey } from "../tables";

interface TitleBarProps {
  title: string;
  showVersion?: VersionKey;
  displayLogo?: boolean;
}

export function TitleBar({ title, showVersion, displayLogo }: TitleBarProps) {
  const dragArea = { [DRAG_REGION_ATTRIBUTE]: "" };
  return (
    <header class="title-bar" {...dragArea}>
      <span class="title-text">{title}</span>
      {/* The cross carries no words: the button is named for what it does. */}
      <button type="button" class="title-close" aria-label="Close" onClick={closeWindow}>
        <img class="text-picture" src={IMAGES.icon_close.src} width={7} height={8} alt={IMAGES.icon_close.alt} draggable={false} />
        <ForcedWords words="×" />
      </button>
      {showVersion && <VersionDisplay versionKey={showVersion} />}
      {displayLogo && (
        <>
          <img class="logo fit text-picture" src={IMAGES.logo_tolk.src} width={94} height={33} alt={IMAGES.logo_tolk.alt} draggable={false} />
          <ForcedWords words={IMAGES.logo_tolk.alt} class="logo-words" />
        </>
      )}
    </header>
  );
}

export function VersionDisplay({ versionKey }: { versionKey: VersionKey }) {
  return <div class="version">Firmware Version: {FIRMWARE_VERSIONS[versionKey]}</div>;
}
