// "Copy details for support": the backend writes the details (program,
// system, device, log) with the person's home folder and every secret left
// out; the page puts them on the clipboard on the click.
import { useState } from "preact/hooks";
import { invoke } from "../bridge";
import { ButtonDark } from "../components/buttons";
import { FIRMWARE_VERSIONS } from "../tables";

export const SUPPORT_COMMAND = "support_details";

/** Writes `text` to the clipboard; the older way where the clipboard API is missing. */
async function writeClipboard(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) return navigator.clipboard.writeText(text);
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.append(area);
  area.select();
  const copied = document.execCommand("copy");
  area.remove();
  if (!copied) throw new Error("the clipboard cannot be written");
}

/** A short reason for the status line, whatever was thrown or answered. */
function reasonOf(failure: unknown): string {
  if (typeof failure === "string" && failure !== "") return failure;
  if (failure instanceof Error && failure.message !== "") return failure.message;
  return "unknown reason";
}

interface SupportCopyProps {
  platform: string;
  /** the device state the page shows */
  status: string;
  /** what went wrong, in the page's words */
  failure: string;
  class?: string;
}

/** The button and its status line ("Copied", or what went wrong). */
export function SupportCopy({ platform, status, failure, class: className }: SupportCopyProps) {
  const [result, setResult] = useState("");
  const copy = async () => {
    setResult("");
    try {
      const firmware = Object.hasOwn(FIRMWARE_VERSIONS, platform) ? FIRMWARE_VERSIONS[platform as keyof typeof FIRMWARE_VERSIONS] : "";
      const details = await invoke(SUPPORT_COMMAND, { platform, status, failure, firmware });
      if (typeof details !== "string") throw new Error("no details came back");
      await writeClipboard(details);
      setResult("Copied");
    } catch (error) {
      setResult(`Not copied: ${reasonOf(error)}`);
    }
  };
  return (
    <div class={className ? `support ${className}` : "support"}>
      <ButtonDark onClick={copy}>Copy details for support</ButtonDark>
      <span class="support-result" role="status">
        {result}
      </span>
    </div>
  );
}
