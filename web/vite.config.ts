/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import preact from "@preact/preset-vite";

// Build settings: VITE_TOLK_FAMILY (MP, XB or PS; default MP) and
// VITE_TUTORIAL_URL (the fret-neck tutorial link). A family outside the
// table fails the build instead of shipping a page for no device.
const family = process.env.VITE_TOLK_FAMILY;
if (family && !["MP", "XB", "PS"].includes(family)) {
  throw new Error(`VITE_TOLK_FAMILY must be MP, XB or PS, not "${family}"`);
}
const tutorialUrl = process.env.VITE_TUTORIAL_URL;
if (tutorialUrl && !/^https?:\/\/\w/.test(tutorialUrl)) {
  throw new Error(`VITE_TUTORIAL_URL must be a web link (http or https), not "${tutorialUrl}"`);
}

export default defineConfig({
  plugins: [preact()],
  build: {
    outDir: process.env.TOLK_PAGE_OUT_DIR ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // One script and one style sheet: no preload helper, no split chunks.
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash:8].js",
        assetFileNames: "assets/index-[hash:8][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["test/**/*.test.{ts,tsx}"],
    setupFiles: ["test/setup.ts"],
  },
});
