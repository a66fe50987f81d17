// The plug-in browser: the engine's catalog, searched as the user types,
// filtered by kind and favourites. A row is dragged onto a slot, a strip or a
// track, or double-clicked to go on the selected track; an instrument can
// start a new instrument track. Names from plug-ins are only ever text.
import { describeError, type BridgeClient } from "../bridge/client";
import { readTrack } from "../state/model";
import { keepTrackColours, newTrackColour } from "../state/trackColours";
import type { Store } from "../state/store";
import { h, setText, icon } from "../ui/dom";
import { ControlError } from "../ui/controlError";
import { readCatalog, type CatalogRow } from "./insertModel";
import type { InsertsController } from "./insertsController";
import { followDrag } from "./insertRack";

const favouritesKey = "tarnvelle.pluginFavourites";
// Rows drawn at once; the rest are named by their count until the search narrows.
const shownRows = 60;

export type CatalogFilter = "all" | "effects" | "instruments" | "builtin" | "external" | "favourites";

// The rows matching a search: every word must appear in the name, maker, category or format.
export function filterCatalog(rows: CatalogRow[], haystacks: string[], query: string, filter: CatalogFilter, favourites: Set<string>): number[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  const out: number[] = [];
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i];
    if (filter === "effects" && r.isInstrument) continue;
    if (filter === "instruments" && !r.isInstrument) continue;
    if (filter === "builtin" && !r.isBuiltIn) continue;
    if (filter === "external" && r.isBuiltIn) continue;
    if (filter === "favourites" && !favourites.has(r.type)) continue;
    const hay = haystacks[i];
    let ok = true;
    for (const w of words)
      if (!hay.includes(w)) {
        ok = false;
        break;
      }
    if (ok) out.push(i);
  }
  return out;
}

export class PluginCatalog {
  rows: CatalogRow[] = [];
  haystacks: string[] = [];
  revision = -1;
  error = "";
  private readonly listeners = new Set<() => void>();
  private loading: Promise<void> | null = null;

  constructor(private readonly bridge: BridgeClient) {
    bridge.on("pluginCatalogChanged", () => void this.load(true));
  }

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  // Fetches the catalog; a failed fetch is tried once more before it is explained.
  load(force = false): Promise<void> {
    if (this.loading) return this.loading;
    if (!force && this.revision >= 0) return Promise.resolve();
    this.loading = (async () => {
      let lastError: unknown = null;
      for (let attempt = 0; attempt < 2; attempt++) {
        try {
          const page = await this.bridge.call<Record<string, unknown>>("inserts.getAvailablePluginsPage");
          const path = page && typeof page.resourcePath === "string" ? page.resourcePath : "";
          if (!path) throw new Error("The plug-in list could not be read.");
          const rows = readCatalog(await this.bridge.fetchSnapshot({ resourcePath: path, byteSize: 0, sequence: 0 }));
          if (!rows) throw new Error("The plug-in list could not be read.");
          this.setRows(rows, typeof page.revision === "number" ? page.revision : 0);
          this.error = "";
          this.changed();
          return;
        } catch (e) {
          lastError = e;
        }
      }
      this.error = `The plug-in list could not be loaded: ${describeError(lastError)}`;
      this.changed();
    })().finally(() => {
      this.loading = null;
    });
    return this.loading;
  }

  setRows(rows: CatalogRow[], revision: number): void {
    this.rows = rows;
    this.revision = revision;
    this.haystacks = rows.map((r) => `${r.name} ${r.manufacturer} ${r.category} ${r.format} ${r.type}`.toLowerCase());
  }

  find(type: string): CatalogRow | undefined {
    return this.rows.find((r) => r.type === type);
  }

  private changed(): void {
    for (const l of this.listeners) l();
  }
}

function readFavourites(): Set<string> {
  try {
    const v = JSON.parse(localStorage.getItem(favouritesKey) ?? "[]");
    return new Set(Array.isArray(v) ? v.filter((x) => typeof x === "string") : []);
  } catch {
    return new Set();
  }
}

export interface BrowserHost {
  bridge: BridgeClient;
  store: Store;
  inserts: InsertsController;
  catalog: PluginCatalog;
}

export function createPluginBrowser(host: BrowserHost): { el: HTMLElement; show(): void; hide(): void; toggle(): void } {
  const { catalog, inserts, store, bridge } = host;
  let favourites = readFavourites();
  let selected: CatalogRow | null = null;
  const search = h("input", { class: "plugin-search", type: "search", placeholder: "Search plug-ins", "aria-label": "Search plug-ins", "data-testid": "plugin-search", spellcheck: "false" });
  const filter = h(
    "select",
    { class: "plugin-filter", "aria-label": "Show", "data-testid": "plugin-filter" },
    ...(
      [
        ["all", "All"],
        ["effects", "Effects"],
        ["instruments", "Instruments"],
        ["builtin", "Built-in"],
        ["external", "Installed"],
        ["favourites", "Favourites"],
      ] as const
    ).map(([v, l]) => h("option", { value: v }, l)),
  );
  const list = h("div", { class: "plugin-list", role: "listbox", "aria-label": "Plug-ins", "data-testid": "plugin-list" });
  const more = h("div", { class: "plugin-more", "data-testid": "plugin-more" });
  const status = h("div", { class: "plugin-status", "data-testid": "plugin-browser-status" });
  const error = new ControlError();
  const addInstrumentTrack = h("button", { class: "btn", type: "button", "data-testid": "browser-add-instrument-track", disabled: true, title: "A new instrument track playing the chosen instrument" }, "Add instrument track");
  // Said beside the button while it cannot add anything: a disabled button shows no tooltip and answers no click.
  const addHint = h("span", { class: "plugin-foot-hint", "data-testid": "browser-add-instrument-hint" }, "Choose an instrument in the list first.");
  const close = h("button", { class: "icon-btn plugin-browser-close", type: "button", "aria-label": "Close the plug-in browser", "data-testid": "plugin-browser-close" }, "×");
  const el = h(
    "aside",
    // A side panel, not a dialog: the page's shortcuts (undo among them) stay
    // live while it is open; floating windows still keep clear of it.
    { class: "plugin-browser", hidden: true, role: "complementary", "data-overlay": "", "aria-label": "Plug-ins", "data-testid": "plugin-browser" },
    h("header", { class: "plugin-browser-head" }, h("span", { class: "section-title" }, "Plug-ins"), close),
    h("div", { class: "plugin-browser-tools" }, search, filter),
    status,
    list,
    more,
    h("div", { class: "plugin-browser-foot" }, addInstrumentTrack, addHint),
    error.el,
  );

  const rowEls = new Map<string, HTMLElement>();
  const rowFor = (r: CatalogRow): HTMLElement => {
    let row = rowEls.get(r.type);
    if (row) return row;
    const name = h("span", { class: "plugin-row-name" });
    name.textContent = r.name;
    const detail = h("span", { class: "plugin-row-detail" });
    detail.textContent = [r.manufacturer, r.isInstrument ? "Instrument" : r.category, r.format].filter(Boolean).join(" · ");
    const star = h("button", { class: "plugin-fav", type: "button", "data-testid": "plugin-favourite", "aria-label": "Favourite" }, icon("star"));
    row = h("div", { class: "plugin-row", role: "option", "data-testid": "plugin-row", "data-plugin-type": r.type }, star, h("span", { class: "plugin-row-text" }, name, detail));
    star.addEventListener("click", (e) => {
      e.stopPropagation();
      if (favourites.has(r.type)) favourites.delete(r.type);
      else favourites.add(r.type);
      try {
        localStorage.setItem(favouritesKey, JSON.stringify([...favourites]));
      } catch {
        // Favourites then last for this run only.
      }
      redraw();
    });
    row.addEventListener("pointerdown", (e) => {
      if (e.button !== 0 || (e.target as HTMLElement).closest(".plugin-fav")) return;
      e.preventDefault();
      followDrag(
        e,
        r.name,
        (target) => {
          if (target) void add(r, target.trackId, target.slotIndex);
        },
        () => choose(r),
      );
    });
    row.addEventListener("dblclick", () => {
      const trackId = store.get().selectedTrackId ?? store.get().tracks.find((t) => t.type !== "master")?.id;
      if (!trackId) {
        error.show("Select a track to put the plug-in on.");
        return;
      }
      void add(r, trackId, -1);
    });
    rowEls.set(r.type, row);
    return row;
  };

  // The highlighted row is the one "Add instrument track" uses: only a row
  // the user can see, and the button says which instrument it is.
  const choose = (r: CatalogRow | null) => {
    selected = r;
    for (const [type, row] of rowEls) row.classList.toggle("selected", !!r && type === r.type);
    addInstrumentTrack.disabled = !r?.isInstrument;
    addInstrumentTrack.title = r?.isInstrument ? `A new instrument track playing ${r.name}` : "Choose an instrument in the list first";
    addHint.hidden = !!r?.isInstrument;
  };

  const add = async (r: CatalogRow, trackId: string, slotIndex: number) => {
    await inserts.create(trackId, r.type, slotIndex, r.name);
  };

  // One step to undo: the track goes with its instrument, and a redo brings
  // both back under their ids.
  const makeInstrumentTrack = async (instrument: CatalogRow, index: number, color: string, trackId?: string, insertId?: string) => {
    const params: Record<string, unknown> = { type: "instrument", index, name: instrument.name, color };
    if (trackId) params.id = trackId;
    const track = readTrack(await bridge.call("tracks.create", params));
    if (!track) throw new Error("The track could not be added.");
    store.upsertTrack(track);
    store.update({ selectedTrackId: track.id });
    return { track, insertId: await inserts.create(track.id, instrument.type, 0, instrument.name, { insertId, ownStep: false }) };
  };
  addInstrumentTrack.addEventListener("click", async () => {
    if (!selected || !selected.isInstrument) return;
    const instrument = selected;
    try {
      const index = store.get().tracks.filter((t) => t.type !== "master").length;
      const color = newTrackColour(index);
      const made = await makeInstrumentTrack(instrument, index, color);
      const trackId = made.track.id;
      let insertId = made.insertId;
      inserts.history?.push(
        `Add instrument track ${instrument.name}`,
        async () => {
          // Tracks added below it since keep the colours they show.
          await keepTrackColours(bridge, store.get().tracks.filter((t) => t.type !== "master"));
          await bridge.call("tracks.delete", { trackId });
          const s = store.get();
          store.update({ tracks: s.tracks.filter((t) => t.id !== trackId), selectedTrackId: s.selectedTrackId === trackId ? null : s.selectedTrackId });
          await inserts.refresh();
        },
        async () => {
          insertId = (await makeInstrumentTrack(instrument, index, color, trackId, insertId || undefined)).insertId || insertId;
        },
      );
    } catch (e) {
      error.show(describeError(e));
    }
  });

  let lastCatalog: CatalogRow[] | null = null;
  const redraw = () => {
    if (lastCatalog !== catalog.rows) {
      lastCatalog = catalog.rows;
      rowEls.clear();
    }
    setText(status, catalog.error || (catalog.revision < 0 ? "Loading plug-ins…" : ""));
    status.hidden = !status.textContent;
    const matches = filterCatalog(catalog.rows, catalog.haystacks, search.value, filter.value as CatalogFilter, favourites);
    const shown = matches.slice(0, shownRows).map((i) => {
      const row = rowFor(catalog.rows[i]);
      row.classList.toggle("favourite", favourites.has(catalog.rows[i].type));
      return row;
    });
    // Most keystrokes keep most rows: only the list's changes touch the page.
    let same = shown.length === list.children.length;
    for (let i = 0; same && i < shown.length; i++) same = list.children[i] === shown[i];
    if (!same) list.replaceChildren(...shown);
    if (selected && !shown.includes(rowEls.get(selected.type) as HTMLElement)) choose(null);
    setText(more, matches.length > shownRows ? `${matches.length - shownRows} more: type to narrow the list` : matches.length ? "" : catalog.revision >= 0 ? "No plug-in matches." : "");
  };
  search.addEventListener("input", redraw);
  search.addEventListener("keydown", (e) => e.stopPropagation());
  filter.addEventListener("change", redraw);
  catalog.subscribe(redraw);
  const api = {
    el,
    show() {
      el.hidden = false;
      document.body.classList.add("plugin-browser-open");
      void catalog.load();
      redraw();
      search.focus();
    },
    hide() {
      el.hidden = true;
      document.body.classList.remove("plugin-browser-open");
    },
    toggle() {
      if (el.hidden) api.show();
      else api.hide();
    },
  };
  close.addEventListener("click", () => api.hide());
  // For measurements: the list's redraw as one keystroke causes it.
  (window as unknown as Record<string, unknown>).__tarnvellePluginBrowser = { redraw, search, catalog };
  return api;
}
