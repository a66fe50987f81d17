// The two pages. Plain object (no import from vite) so the config loads
// without type packages; file names carry a content hash, as the embedded
// table matches requests by file-name suffix.
import { resolve } from "node:path";

const here = new URL(".", import.meta.url).pathname;

export default {
  root: here,
  base: "./",
  logLevel: "warn",
  build: {
    outDir: process.env.TARNVELLE_PAGE_OUT || resolve(here, "dist"),
    emptyOutDir: true,
    target: "es2020",
    sourcemap: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      input: {
        main: resolve(here, "index.html"),
        pluginWindow: resolve(here, "plugin-window.html"),
      },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
};
