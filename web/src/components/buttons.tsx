import type { ComponentChildren } from "preact";

interface ButtonProps {
  onClick: () => void;
  children: ComponentChildren;
}

/** Text button on #202020. */
export function ButtonDark({ onClick, children }: ButtonProps) {
  return (
    <button type="button" class="button-dark" onClick={onClick}>
      {children}
    </button>
  );
}

/** Text button on the brand gradient. */
export function ButtonGD({ onClick, children }: ButtonProps) {
  return (
    <button type="button" class="button-dark button-gd" onClick={onClick}>
      {children}
    </button>
  );
}
