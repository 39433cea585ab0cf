// The two display rules of catalogue images that carry a size.
import { textImageBox, type SizedCatalogImage } from "../tables";

interface ImageProps {
  image: SizedCatalogImage;
  class?: string;
  id?: string;
  [data: `data-${string}`]: string;
}

/** The image in a box of exactly its catalogue size, scaled uniformly to fit and centred. */
export function SizedImage({ image, class: className, ...rest }: ImageProps) {
  return (
    <img
      {...rest}
      class={className ? `fit ${className}` : "fit"}
      src={image.src}
      width={image.width}
      height={image.height}
      alt={image.alt}
      draggable={false}
    />
  );
}

/** An image of text: its box is as wide as the text at 13 px and keeps the catalogue height. */
export function TextImage({ image, class: className, ...rest }: ImageProps) {
  const box = textImageBox(image);
  return (
    <img
      {...rest}
      class={className ? `fit ${className}` : "fit"}
      src={image.src}
      width={box.width}
      height={box.height}
      alt={image.alt}
      draggable={false}
    />
  );
}
