// The file browser: favourite folders, their audio and MIDI files (a click
// previews, a drag onto the lanes imports), and the pool of the session's
// clips, whose unused files can be removed (that cannot be undone). A clip
// that a region of the undo history names is in use: removed, the region an
// undo brings back would be silent.
import { describeError, type BridgeClient } from "../bridge/client";
import { isAudioFile, isMidiFile, type FileRef } from "../editing/importer";
import { levelFor, parsePeaks, rangeOf, sidecarName } from "../regions/peaks";
import type { Region } from "../regions/regionModel";
import { clipPath, resourceUrl, type ClipInfo } from "../regions/waveforms";
import type { Store } from "../state/store";
import { fitCanvas, h, setText } from "./dom";

const favouritesKey = "tarnvelle.browser.favourites";

function loadFavourites(): string[] {
  try {
    const v = JSON.parse(localStorage.getItem(favouritesKey) ?? "[]");
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string" && x.startsWith("/")) : [];
  } catch {
    return [];
  }
}

interface Entry {
  name: string;
  path: string;
  isDirectory: boolean;
}

function readListing(v: unknown): Entry[] | null {
  if (!Array.isArray(v)) return null;
  return v
    .filter((e): e is Record<string, unknown> => !!e && typeof e === "object")
    .filter((e) => typeof e.path === "string" && typeof e.name === "string")
    .map((e) => ({ name: e.name as string, path: e.path as string, isDirectory: e.isDirectory === true }))
    .filter((e) => e.isDirectory || isAudioFile(e.name) || isMidiFile(e.name))
    .sort((a, b) => Number(b.isDirectory) - Number(a.isDirectory) || a.name.localeCompare(b.name));
}

export function createFileBrowser(
  bridge: BridgeClient,
  store: Store,
  dropImport: (files: FileRef[], clientX: number, clientY: number) => void,
  refreshClips: () => Promise<ClipInfo[]>,
  regions: () => Region[],
  heldByHistory: () => Set<string> = () => new Set(),
): HTMLElement {
  let favourites = loadFavourites();
  const panel = h("aside", { class: "file-browser", "data-testid": "file-browser", hidden: true });
  const favList = h("div", { class: "favourites" });
  const listing = h("div", { class: "listing", "data-testid": "browser-listing" });
  const previewLine = h("div", { class: "preview-line", "data-testid": "preview-state" });
  const previewWave = h("canvas", { class: "preview-wave", "data-testid": "preview-wave" });
  const pool = h("div", { class: "pool", "data-testid": "pool", hidden: true });
  const toggle = h("button", { type: "button", role: "menuitem", "data-testid": "toggle-browser", onclick: () => {
    panel.hidden = !panel.hidden;
    toggle.parentElement?.setAttribute("hidden", "");
  } }, "File browser");

  const saveFavourites = () => {
    try {
      localStorage.setItem(favouritesKey, JSON.stringify(favourites));
    } catch {
      // Without storage the favourites last for this run.
    }
    drawFavourites();
  };
  const drawFavourites = () => {
    favList.replaceChildren(
      ...favourites.map((f) =>
        h("div", { class: "favourite" },
          h("button", { type: "button", "data-testid": "favourite", onclick: () => void list(f) }, f.split("/").pop() || f),
          h("button", { type: "button", title: "Remove from favourites", onclick: () => {
            favourites = favourites.filter((x) => x !== f);
            saveFavourites();
          } }, "×")),
      ),
    );
  };

  const list = async (folder: string) => {
    const up = folder.replace(/\/[^/]+\/?$/, "") || "/";
    const upEntry = () => h("button", { type: "button", class: "entry dir", onclick: () => void list(up) }, "..");
    let entries: Entry[] | null = null;
    try {
      entries = readListing(await bridge.call("fs.listDir", { path: folder }));
      if (!entries) store.notify("error", "The folder could not be listed.");
    } catch (e) {
      store.notify("error", "Listing the folder: " + describeError(e));
    }
    if (!entries) {
      // The files of the folder shown before are not this folder's.
      listing.replaceChildren(upEntry());
      return;
    }
    listing.replaceChildren(upEntry());
    for (const e of entries) {
      const item = h("button", { type: "button", class: "entry " + (e.isDirectory ? "dir" : "file"), "data-testid": "browser-entry", "data-path": e.path, title: e.path }, e.name);
      if (e.isDirectory) item.addEventListener("click", () => void list(e.path));
      else {
        item.addEventListener("click", () => {
          if (isAudioFile(e.name)) void preview(e.path);
        });
        // A drag that ends over the lanes imports the file there.
        item.addEventListener("pointerdown", (down) => {
          const start = { x: down.clientX, y: down.clientY };
          const up = (ev: PointerEvent) => {
            document.removeEventListener("pointerup", up);
            if (Math.hypot(ev.clientX - start.x, ev.clientY - start.y) > 6 && !panel.contains(document.elementFromPoint(ev.clientX, ev.clientY)))
              dropImport([{ path: e.path, name: e.name }], ev.clientX, ev.clientY);
          };
          document.addEventListener("pointerup", up);
        });
      }
      listing.append(item);
    }
  };

  let supportDir = "";
  const preview = async (path: string) => {
    try {
      const r = await bridge.call<{ started?: boolean; error?: string }>("preview.play", { filePath: path, startSec: 0 });
      if (!r || r.started !== true) store.notify("error", "Preview: " + (r?.error || "the file could not be played."));
    } catch (e) {
      store.notify("error", "Preview: " + describeError(e));
    }
    try {
      supportDir ||= ((await bridge.call<{ path?: string }>("fs.getAppSupportDir"))?.path ?? "").replace(/\/+$/, "");
      const outputPath = `${supportDir}/peaks-cache/preview-${sidecarName(path)}`;
      const w = await bridge.call<{ success?: boolean }>("audio.writePeaksFile", { filePath: path, outputPath, peakIntervalMs: 20 });
      const peaks = w && w.success ? parsePeaks(await (await fetch(resourceUrl("tarnvelle/localjson/", outputPath))).json()) : null;
      const width = Math.max(1, panel.clientWidth - 16);
      const c = fitCanvas(previewWave, width, 40);
      if (!c) return;
      c.clearRect(0, 0, width, 40);
      if (!peaks) return;
      const level = levelFor(peaks, peaks.durationMs / width);
      c.fillStyle = "#9fd3ff";
      for (let x = 0; x < width; x++) {
        const range = rangeOf(level, 0, (x / width) * peaks.durationMs, ((x + 1) / width) * peaks.durationMs);
        if (range) c.fillRect(x, 20 - range[1] * 20, 1, Math.max(1, (range[1] - range[0]) * 20));
      }
    } catch {
      // The preview plays without a picture.
    }
  };
  bridge.on<Record<string, unknown>>("previewState", (d) => {
    if (!d || typeof d !== "object") return;
    const t = Number(d.currentTimeSec) || 0;
    const total = Number(d.durationSec) || 0;
    setText(previewLine, d.playing === true ? `Playing ${t.toFixed(1)} / ${total.toFixed(1)} s` : d.ended === true ? "Preview ended" : "");
  });
  // The folder chooser answers everyone who listens: only the browser's own question adds a favourite.
  let askedForFolder = false;
  bridge.on<Record<string, unknown>>("directoryChosen", (d) => {
    if (!askedForFolder || !d || typeof d !== "object") return;
    askedForFolder = false;
    if (typeof d.path !== "string" || !d.path.startsWith("/")) return;
    if (!favourites.includes(d.path)) favourites = [...favourites, d.path];
    saveFavourites();
    void list(d.path);
  });

  const showPool = async () => {
    pool.hidden = !pool.hidden;
    if (pool.hidden) return;
    const clips = await refreshClips();
    const used = new Set([...regions().map((r) => r.clipId).filter(Boolean), ...heldByHistory()]);
    const unused = clips.filter((c) => !used.has(c.id));
    pool.replaceChildren(
      ...clips.map((c) => h("div", { class: "pool-item" + (used.has(c.id) ? "" : " unused"), "data-testid": "pool-item" }, clipPath(c).split("/").pop() || c.id)),
      h("button", { type: "button", "data-testid": "pool-remove-unused", disabled: unused.length === 0, onclick: async () => {
        if (!window.confirm(`Remove ${unused.length} unused file${unused.length === 1 ? "" : "s"} from the session? This cannot be undone.`)) return;
        try {
          const r = await bridge.call<{ removedCount?: number; keptIds?: string[] }>("clips.remove", { clipIds: unused.map((c) => c.id) });
          const kept = Array.isArray(r?.keptIds) ? r.keptIds.length : 0;
          store.notify("info", `${r?.removedCount ?? 0} removed${kept ? `, ${kept} kept because they are in use` : ""}.`);
        } catch (e) {
          store.notify("error", "Removing unused files: " + describeError(e));
        }
        pool.hidden = true;
      } }, "Remove unused"),
    );
  };

  panel.append(
    h("div", { class: "browser-head" },
      h("button", { type: "button", "data-testid": "add-favourite", onclick: () => {
        askedForFolder = true;
        void bridge.call("fs.chooseDirectory", { startPath: "" }).catch((e) => {
          askedForFolder = false;
          store.notify("error", describeError(e));
        });
      } }, "Add folder…"),
      h("button", { type: "button", "data-testid": "show-pool", onclick: () => void showPool() }, "Pool"),
      h("button", { type: "button", "data-testid": "preview-stop", onclick: () => void bridge.call("preview.stop").catch(() => undefined) }, "Stop")),
    favList,
    previewLine,
    previewWave,
    listing,
    pool,
  );
  drawFavourites();
  const wrapper = h("div", { class: "file-browser-host" }, panel);
  // The toggle sits with the other file commands.
  queueMicrotask(() => document.querySelector('[data-testid="file-menu-panel"]')?.append(toggle));
  return wrapper;
}
