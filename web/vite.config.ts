// The two pages. Plain object (no import from vite) so the config loads
// without type packages; file names carry a content hash, as the embedded
// table matches requests by file-name suffix.
import { readdirSync, readFileSync } from "node:fs";
import { resolve } from "node:path";

const here = new URL(".", import.meta.url).pathname;

// The help: the topic files of src/help/topics go out under "help/" with the
// files that index them. The index, the bundle, the manifest and the shortcut
// reference are made here from the topics and the page's shortcut table, so
// they always name exactly what exists.
function helpFiles() {
  const dir = resolve(here, "src/help/topics");
  return {
    name: "tarnvelle-help-files",
    generateBundle(this: { emitFile(f: { type: "asset"; fileName: string; source: string | Uint8Array }): void }) {
      const emit = (name: string, source: string | Uint8Array) => this.emitFile({ type: "asset", fileName: "help/" + name, source });
      const indexNames = new Set(["navigation.json", "legacy-topics.json"]);
      const topics: Record<string, unknown>[] = [];
      for (const name of readdirSync(dir).sort()) {
        const bytes = readFileSync(resolve(dir, name));
        emit(name, bytes);
        if (name.endsWith(".json") && !indexNames.has(name)) topics.push(JSON.parse(bytes.toString("utf8")));
      }
      const table = JSON.parse(readFileSync(resolve(here, "src/shell/shortcutTable.json"), "utf8")).shortcuts;
      const index = topics.map((t) => ({ id: t.id, title: t.title, section: t.section, summary: t.summary, keywords: t.keywords }));
      emit("index.json", JSON.stringify({ version: 1, topics: index }, null, 1));
      emit("bundle.json", JSON.stringify({ version: 1, topics }));
      emit("manifest.json", JSON.stringify({ version: 1, files: topics.map((t) => t.id + ".json"), indexes: ["index.json", "navigation.json", "bundle.json", "legacy-topics.json", "shortcuts.json"] }, null, 1));
      emit("shortcuts.json", JSON.stringify({ version: 1, shortcuts: table.map((s: Record<string, unknown>) => ({ id: s.id, keys: s.keys, label: s.label, group: s.group })) }, null, 1));
    },
  };
}

export default {
  root: here,
  base: "./",
  logLevel: "warn",
  plugins: [helpFiles()],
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
