// The two display rules of catalogue images that carry a size.
import { textImageBox, type SizedCatalogImage } from "../tables";

interface ImageProps {
  image: SizedCatalogImage;
  class?: string;
  id?: string;
  [data: `data-${string}`]: string;
}

const classes = (...names: (string | undefined | false)[]) => names.filter(Boolean).join(" ");

/**
 * The words of a picture of text, drawn in its place only in forced colours
 * (Windows contrast themes), where a picture keeps its own colours and white
 * words on a transparent ground would vanish on a light theme. Outside
 * forced colours it is not drawn, so nothing is read twice.
 */
export function ForcedWords({ words, class: className }: { words: string; class?: string }) {
  return <span class={classes("forced-words", className)}>{words}</span>;
}

/** The image in a box of exactly its catalogue size, scaled uniformly to fit and centred. */
export function SizedImage({ image, class: className, words, ...rest }: ImageProps & { words?: boolean }) {
  const picture = (
    <img
      {...rest}
      class={classes("fit", words && "text-picture", className)}
      src={image.src}
      width={image.width}
      height={image.height}
      alt={image.alt}
      draggable={false}
    />
  );
  if (!words) return picture;
  return (
    <>
      {picture}
      <ForcedWords words={image.alt} class={className} />
    </>
  );
}

/**
 * An image of text: its box is as wide as the text at 13 px and keeps the
 * catalogue height. In forced colours its words are drawn instead.
 */
export function TextImage({ image, class: className, ...rest }: ImageProps) {
  const box = textImageBox(image);
  return (
    <>
      <img
        {...rest}
        class={classes("fit text-picture", className)}
        src={image.src}
        width={box.width}
        height={box.height}
        alt={image.alt}
        draggable={false}
      />
      <ForcedWords words={image.alt} class={className} />
    </>
  );
}
