import { render, type VNode } from "preact";
import { act } from "preact/test-utils";

/** Draws a tree into a fresh container and returns the container. */
export function draw(tree: VNode): HTMLElement {
  const container = document.createElement("div");
  document.body.appendChild(container);
  act(() => render(tree, container));
  return container;
}

export function clear(): void {
  act(() => {
    for (const child of [...document.body.children]) {
      render(null, child);
      child.remove();
    }
  });
}

/** The element's text split into runs: [text, bold] for text, "<img src>" for images. */
export function runs(element: Element): Array<[string, boolean] | string> {
  const result: Array<[string, boolean] | string> = [];
  const walk = (node: Node, bold: boolean) => {
    if (node.nodeType === Node.TEXT_NODE) {
      const text = node.textContent ?? "";
      if (text === "") return;
      const last = result[result.length - 1];
      if (Array.isArray(last) && last[1] === bold) last[0] += text;
      else result.push([text, bold]);
    } else if (node instanceof HTMLImageElement) {
      result.push(`<${node.getAttribute("src")}>`);
    } else if (node instanceof HTMLBRElement) {
      result.push("<br>");
    } else if (node instanceof Element && node.classList.contains("forced-words")) {
      // drawn only in forced colours, in place of a picture
    } else if (node instanceof Element) {
      const isLine = node.classList.contains("line");
      if (isLine && result.length > 0) result.push("|");
      for (const child of node.childNodes) walk(child, bold || node.tagName === "B");
    }
  };
  walk(element, false);
  return result;
}

/** What a screen reader reads for an element's content: its text and the alt text of its images, spaced. */
export function spokenText(element: Element): string {
  const parts: string[] = [];
  const walk = (node: Node) => {
    if (node.nodeType === Node.TEXT_NODE) parts.push(node.textContent ?? "");
    else if (node instanceof HTMLImageElement) parts.push(node.alt);
    else if (node instanceof Element && node.classList.contains("forced-words")) return; // drawn only in forced colours
    else for (const child of node.childNodes) walk(child);
  };
  walk(element);
  return parts.map((part) => part.trim()).filter(Boolean).join(" ");
}
