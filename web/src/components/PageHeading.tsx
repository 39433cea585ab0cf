// The level-1 heading of a page, and where keyboard focus goes when the page
// opens: a screen reader reads the new page's heading, and Tab goes on to the
// page's first action.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

interface PageHeadingProps {
  children: ComponentChildren;
  class?: string;
  /**
   * A value whose change may take away the focused control (a device page's
   * state: the Update button goes once the update starts). When that happens
   * focus comes back here instead of being lost.
   */
  watch?: unknown;
}

export function PageHeading({ children, class: className, watch }: PageHeadingProps) {
  const heading = useRef<HTMLHeadingElement>(null);
  const opened = useRef(false);
  useEffect(() => {
    const focused = document.activeElement;
    const lost = focused === null || focused === document.body;
    if (!opened.current || lost) heading.current?.focus({ preventScroll: true });
    opened.current = true;
  }, [watch]);
  return (
    <h1 ref={heading} class={className} tabIndex={-1}>
      {children}
    </h1>
  );
}
