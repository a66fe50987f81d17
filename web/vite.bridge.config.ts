// The bridge transport as a classic script with a fixed name: pages load it
// first, so the push function exists before any module runs.
import { resolve } from "node:path";

const here = new URL(".", import.meta.url).pathname;

export default {
  root: here,
  logLevel: "warn",
  publicDir: false,
  build: {
    outDir: process.env.TARNVELLE_PAGE_OUT || resolve(here, "dist"),
    emptyOutDir: false,
    target: "es2020",
    minify: false,
    reportCompressedSize: false,
    lib: {
      entry: resolve(here, "src/bridge/transport.ts"),
      name: "tarnvelleTransport",
      formats: ["iife"],
      fileName: () => "tarnvelle-bridge.js",
    },
  },
};
