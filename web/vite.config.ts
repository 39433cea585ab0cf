import { defineConfig } from "vite";
import preact from "@preact/preset-vite";

export default defineConfig({
  plugins: [preact()],
  build: {
    outDir: process.env.TOLK_PAGE_OUT_DIR ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash:8].js",
        assetFileNames: "assets/index-[hash:8][extname]",
      },
    },
  },
});
