/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Device family the page serves: MP (default), XB or PS. */
  readonly VITE_TOLK_FAMILY?: string;
  /** Web link of the fret-neck tutorial video. */
  readonly VITE_TUTORIAL_URL?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
