// Track headers: add, rename, colour, mute, solo, gain, delete, drag to reorder.
import { placeInWindow } from "./floatingMenus";
import type { Actions } from "../actions";
import type { MeterBank } from "../bridge/meters";
import { defaultTrackColours, masterTrackId, type Track } from "../state/model";
import type { Store } from "../state/store";
import { editInPlace, fitCanvas, h, icon, iconButton, iconDataUrl, iconPicture, setText, toggleClass } from "./dom";
import { drawMeter } from "./meterDrawing";
import { controlGestures, muteTarget, volumeTarget } from "../automation/controlGestures";
import { regionRowHeight } from "./rowLayout";

// The height of a track's own header; lanes shown under it add to its row.
export const rowHeight = regionRowHeight;

export function trackColour(t: Track, index: number): string {
  return "#" + (t.color ?? defaultTrackColours[index % defaultTrackColours.length]);
}

// The rows' icons (grip, kind, delete) are their boxes' backgrounds, one
// picture per look, made once from the theme's colours: a page of rows each
// carrying three inline SVGs spends much of a scrolling frame painting and
// layering them. The pictures are then drawn once into bitmaps at the
// screen's pixel ratio: a vector background is drawn anew each time a row
// is painted, which is most of a row's painting when a scroll brings rows in.
// The delete picture is set only where the button shows (a hovered row, or
// focus): an invisible button with a picture is still painted.
let rowIconsInstalled = false;
function installRowIcons(): void {
  if (rowIconsInstalled) return;
  rowIconsInstalled = true;
  const theme = getComputedStyle(document.documentElement);
  const colour = (name: string, fallback: string) => theme.getPropertyValue(name).trim() || fallback;
  const text = colour("--text", "#d9dde4");
  const dim = colour("--text-dim", "#8c93a0");
  const danger = colour("--danger", "#ef4444");
  const style = document.createElement("style");
  style.dataset.rowIcons = "";
  const rules = (picture: (name: string, colour: string, size: number) => string) =>
    [
      `.grip { background: ${picture("grip", "#5a616d", 14)} center / 14px 14px no-repeat; }`,
      `.grip:hover { background-image: ${picture("grip", text, 14)}; }`,
      ...["wave", "keys", "bus"].map((kind) => `.type-icon[data-kind="${kind}"] { background-image: ${picture(kind, dim, 14)}; }`),
      `.track-row:hover .delete-btn, .delete-btn:focus-visible { background: ${picture("trash", "#6d7480", 13)} center / 13px 13px no-repeat; }`,
      `.track-row .delete-btn:hover { background: ${picture("trash", danger, 13)} center / 13px 13px no-repeat, #2f1d20; }`,
    ].join("\n");
  style.textContent = rules((name, c) => iconPicture(name, c));
  document.head.append(style);
  void rasterRowIcons(style, rules);
}

// Puts bitmaps of the icons in place of their vector pictures; where that
// cannot be done the vector pictures stay. Made again when the pixel ratio
// changes (a window moved to another screen).
async function rasterRowIcons(style: HTMLStyleElement, rules: (picture: (name: string, colour: string, size: number) => string) => string): Promise<void> {
  const ratio = window.devicePixelRatio || 1;
  try {
    const wanted = new Map<string, { url: string; size: number }>();
    rules((name, c, size) => {
      wanted.set(`${name}|${c}|${size}`, { url: iconDataUrl(name, c), size });
      return "";
    });
    const made = new Map<string, string>();
    for (const [key, { url, size }] of wanted) {
      const img = new Image();
      img.src = url;
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = Math.max(1, Math.round(size * ratio));
      const c = canvas.getContext("2d");
      if (!c) return;
      c.drawImage(img, 0, 0, canvas.width, canvas.height);
      made.set(key, `url("${canvas.toDataURL("image/png")}")`);
    }
    style.textContent = rules((name, c, size) => made.get(`${name}|${c}|${size}`) ?? iconPicture(name, c));
  } catch {
    // The vector pictures stay.
  }
  if (typeof matchMedia === "function")
    matchMedia(`(resolution: ${ratio}dppx)`).addEventListener("change", () => {
      style.textContent = rules((name, c) => iconPicture(name, c));
      void rasterRowIcons(style, rules);
    }, { once: true });
}

class HeaderRow {
  readonly el: HTMLElement;
  // The row with the space beneath it where the track's lanes show their headers.
  readonly box: HTMLElement;
  readonly lanes: HTMLElement;
  private readonly name: HTMLElement;
  private readonly swatch: HTMLButtonElement;
  private readonly mute: HTMLButtonElement;
  private readonly solo: HTMLButtonElement;
  private readonly gain: HTMLInputElement;
  private readonly gainLabel: HTMLElement;
  private readonly typeIcon: HTMLElement;
  readonly meter: HTMLCanvasElement;
  private track!: Track;

  constructor(track: Track, private readonly actions: Actions, private readonly store: Store, private readonly startDrag: (row: HeaderRow, e: PointerEvent) => void) {
    this.swatch = h("button", { class: "swatch", type: "button", title: "Track colour", "aria-label": "Track colour" });
    this.swatch.addEventListener("click", (e) => {
      e.stopPropagation();
      this.openPalette();
    });
    this.name = h("span", { class: "track-name", tabindex: 0, title: "Double-click to rename", "data-testid": "track-name" });
    this.name.addEventListener("dblclick", () => this.beginRename());
    this.name.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === "F2") {
        e.preventDefault();
        this.beginRename();
      }
    });
    this.mute = h("button", { class: "ms-btn mute", type: "button", title: "Mute", "aria-label": "Mute", "data-testid": "mute" }, "M");
    this.mute.addEventListener("click", () => {
      controlGestures.step(this.track.id, muteTarget, this.track.isMuted ? 1 : 0, this.track.isMuted ? 0 : 1);
      void this.actions.setMute(this.track.id, !this.track.isMuted);
    });
    this.solo = h("button", { class: "ms-btn solo", type: "button", title: "Solo", "aria-label": "Solo", "data-testid": "solo" }, "S");
    this.solo.addEventListener("click", () => this.actions.setSolo(this.track.id, !this.track.isSoloed));
    this.gain = h("input", { class: "gain-slider", type: "range", min: -60, max: 6, step: 0.5, "aria-label": "Volume", "data-testid": "gain" });
    // The slider reports the hold as well, for automation writing.
    this.gain.addEventListener("pointerdown", () => controlGestures.begin(this.track.id, volumeTarget, this.track.faderGain));
    this.gain.addEventListener("input", () => {
      const v = Number(this.gain.value);
      const db = v <= -60 ? -100 : v;
      controlGestures.change(this.track.id, volumeTarget, db);
      this.actions.setGain(this.track.id, db);
    });
    for (const type of ["pointerup", "change"]) this.gain.addEventListener(type, () => controlGestures.end(this.track.id, volumeTarget));
    this.gain.addEventListener("dblclick", () => {
      controlGestures.step(this.track.id, volumeTarget, this.track.faderGain, 0);
      this.actions.setGain(this.track.id, 0);
    });
    this.gainLabel = h("span", { class: "gain-label" });
    this.typeIcon = h("span", { class: "type-icon" });
    this.meter = h("canvas", { class: "mini-meter", "aria-hidden": "true", width: 6, height: rowHeight - 14 });
    this.meter.style.width = "6px";
    this.meter.style.height = rowHeight - 14 + "px";
    installRowIcons();
    const grip = h("span", { class: "grip", title: "Drag to reorder", "aria-hidden": "true" });
    grip.addEventListener("pointerdown", (e) => this.startDrag(this, e));
    const remove = iconButton("trash", "Delete track", () => this.actions.deleteTrack(this.track.id), "delete-btn", true);
    remove.dataset.testid = "delete";

    this.el = h(
      "div",
      { class: "track-row", role: "listitem", "data-testid": "track-row" },
      h("span", { class: "colour-strip" }),
      grip,
      h(
        "div",
        { class: "track-main" },
        h("div", { class: "track-line" }, this.swatch, this.typeIcon, this.name, remove),
        h("div", { class: "track-line" }, this.mute, this.solo, this.gain, this.gainLabel),
      ),
      this.meter,
    );
    this.el.addEventListener("mousedown", () => this.store.update({ selectedTrackId: this.track.id }));
    this.lanes = h("div", { class: "track-lanes", "data-testid": "track-lanes" });
    this.box = h("div", { class: "track-box" }, this.el, this.lanes);
    this.update(track, 0, false);
  }

  get id(): string {
    return this.track.id;
  }

  private shown: { track: Track; index: number; selected: boolean } | null = null;
  private shownColour = "";
  private renaming = false;

  // What a row shows of a track: a pushed list of equal tracks leaves the row alone.
  private static sameShown(a: Track, b: Track): boolean {
    return a === b || (a.id === b.id && a.name === b.name && a.color === b.color && a.isMuted === b.isMuted && a.isSoloed === b.isSoloed && a.faderGain === b.faderGain && a.isBus === b.isBus && a.type === b.type);
  }

  update(track: Track, index: number, selected: boolean): void {
    // Most redraws change one track (a fader drag): the other rows stay as they are.
    if (this.shown && HeaderRow.sameShown(this.shown.track, track) && this.shown.index === index && this.shown.selected === selected) {
      this.track = track;
      // The name is always put back: a refused rename leaves the track as it was.
      if (!this.renaming) setText(this.name, track.name);
      return;
    }
    this.shown = { track, index, selected };
    this.track = track;
    this.el.dataset.trackId = track.id;
    this.lanes.dataset.trackId = track.id;
    // A custom property set again restyles the whole row even when equal.
    const colour = trackColour(track, index);
    if (colour !== this.shownColour) this.box.style.setProperty("--track-colour", (this.shownColour = colour));
    if (!this.renaming) setText(this.name, track.name);
    toggleClass(this.mute, "active", track.isMuted);
    this.mute.setAttribute("aria-pressed", String(track.isMuted));
    toggleClass(this.solo, "active", track.isSoloed);
    this.solo.setAttribute("aria-pressed", String(track.isSoloed));
    toggleClass(this.el, "selected", selected);
    toggleClass(this.el, "muted", track.isMuted);
    const gain = String(Math.max(-60, track.faderGain));
    if (document.activeElement !== this.gain && this.gain.value !== gain) this.gain.value = gain;
    setText(this.gainLabel, track.faderGain <= -60 ? "-∞" : `${track.faderGain > 0 ? "+" : ""}${track.faderGain.toFixed(1)}`);
    const kind = track.isBus ? "bus" : track.type === "midi" || track.type === "instrument" ? "keys" : "wave";
    toggleClass(this.el, "bus", track.isBus);
    if (this.typeIcon.dataset.kind !== kind) {
      this.typeIcon.dataset.kind = kind;
      this.typeIcon.title = kind === "bus" ? "Bus" : kind === "keys" ? "Instrument track" : "Audio track";
    }
  }

  private beginRename(): void {
    if (this.renaming) return;
    this.renaming = true;
    const input = h("input", { class: "rename-input", type: "text", value: this.track.name, "aria-label": "Track name", "data-testid": "rename-input", maxlength: 200 });
    const finish = (cancelled: boolean) => {
      const value = input.value;
      this.renaming = false;
      this.name.replaceChildren(this.track.name);
      if (!cancelled && value.trim() && value !== this.track.name) {
        setText(this.name, value.trim());
        const id = this.track.id;
        // Refused, the name the engine holds comes back (the track list did not change).
        void this.actions.rename(id, value).then(() => {
          const held = this.store.get().tracks.find((t) => t.id === id);
          if (!this.renaming && held) setText(this.name, held.name);
        });
      }
    };
    editInPlace(input, finish);
    this.name.replaceChildren(input);
    input.focus();
    input.select();
  }

  private openPalette(): void {
    document.querySelector(".palette")?.remove();
    const palette = h("div", { class: "palette", role: "menu", "aria-label": "Track colours" });
    for (const c of defaultTrackColours) {
      const b = h("button", { class: "palette-colour", type: "button", role: "menuitem", title: "#" + c, "aria-label": "Colour #" + c, "data-colour": c });
      b.style.background = "#" + c;
      b.addEventListener("click", (e) => {
        e.stopPropagation();
        palette.remove();
        this.actions.setColor(this.track.id, c);
      });
      palette.append(b);
    }
    const r = this.swatch.getBoundingClientRect();
    document.body.append(palette);
    placeInWindow(palette, r.left, r.bottom + 4, r.right, r.top - 4);
    (palette.firstElementChild as HTMLElement | null)?.focus();
    const close = (e: Event) => {
      if (e instanceof KeyboardEvent && e.key !== "Escape") return;
      if (!(e instanceof KeyboardEvent) && palette.contains(e.target as Node)) return;
      palette.remove();
      document.removeEventListener("mousedown", close, true);
      document.removeEventListener("keydown", close, true);
    };
    document.addEventListener("mousedown", close, true);
    document.addEventListener("keydown", close, true);
  }
}

export function createTrackHeaders(store: Store, actions: Actions, meters: MeterBank): HTMLElement {
  const list = h("div", { class: "track-list", role: "list", "aria-label": "Tracks" });
  const empty = h("div", { class: "empty-hint" }, "No tracks yet. Add an audio or instrument track to start.");
  const addAudio = h("button", { class: "add-btn", type: "button", "data-testid": "add-audio-track", onclick: () => actions.addTrack("audio") }, icon("plus"), "Audio");
  const addInstrument = h("button", { class: "add-btn", type: "button", "data-testid": "add-instrument-track", onclick: () => actions.addTrack("instrument") }, icon("plus"), "Instrument");
  addAudio.title = "Add an audio track";
  addInstrument.title = "Add an instrument track";
  const toolbar = h("div", { class: "headers-toolbar" }, h("span", { class: "section-title" }, "Tracks"), addAudio, addInstrument);
  const root = h("div", { class: "track-headers" }, toolbar, list, empty);

  const rows = new Map<string, HeaderRow>();
  let drag: { row: HeaderRow; startY: number; fromIndex: number; target: number; pointerId: number; boxes: HTMLElement[]; mids: number[]; moved: number } | null = null;
  // The master's lanes show their headers after the last track.
  const masterLanes = h("div", { class: "track-lanes", "data-testid": "track-lanes", "data-track-id": masterTrackId });
  list.append(masterLanes);

  const startDrag = (row: HeaderRow, e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const boxes = [...list.children].filter((c) => c !== masterLanes) as HTMLElement[];
    const fromIndex = boxes.indexOf(row.box);
    // Rows differ in height (lanes under them): the drop place comes from where they were.
    const mids = boxes.map((b) => {
      const r = b.getBoundingClientRect();
      return r.top + r.height / 2;
    });
    // The dragged row's height is read once: read after each move's transform it would lay the page out again.
    const moved = row.box.getBoundingClientRect().height;
    drag = { row, startY: e.clientY, fromIndex, target: fromIndex, pointerId: e.pointerId, boxes, mids, moved };
    row.el.classList.add("dragging");
    row.box.classList.add("dragging");
    list.classList.add("dragging-row");
    document.addEventListener("pointermove", onMove);
    document.addEventListener("pointerup", onUp, { once: true });
  };
  const onMove = (e: PointerEvent) => {
    if (!drag) return;
    const d = drag;
    const dy = e.clientY - d.startY;
    const y = d.mids[d.fromIndex] + dy;
    let target = 0;
    while (target < d.mids.length - 1 && y > (d.mids[target] + d.mids[target + 1]) / 2) target++;
    d.target = target;
    d.row.box.style.transform = `translateY(${dy}px)`;
    const moved = d.moved;
    d.boxes.forEach((el, i) => {
      if (el === d.row.box) return;
      let shift = 0;
      if (d.target > d.fromIndex && i > d.fromIndex && i <= d.target) shift = -moved;
      if (d.target < d.fromIndex && i < d.fromIndex && i >= d.target) shift = moved;
      el.style.transform = shift ? `translateY(${shift}px)` : "";
    });
  };
  const onUp = () => {
    document.removeEventListener("pointermove", onMove);
    if (!drag) return;
    const { row, fromIndex, target, boxes } = drag;
    drag = null;
    for (const c of boxes) c.style.transform = "";
    row.el.classList.remove("dragging");
    row.box.classList.remove("dragging");
    list.classList.remove("dragging-row");
    if (target !== fromIndex) actions.reorder(row.id, target);
  };

  let shown: { tracks: Track[]; selected: string | null } | null = null;
  let hidden = false;
  store.subscribe((s) => {
    // Behind the mixer the rows wait: the change that shows them again
    // brings them up to date with everything that changed meanwhile,
    // their meters included.
    if (s.view !== "arrange") {
      hidden = true;
      return;
    }
    if (hidden) {
      hidden = false;
      queueMicrotask(drawMeters);
    }
    // Only the track list and the selection change the rows.
    const before = shown;
    if (before && before.tracks === s.tracks && before.selected === s.selectedTrackId) return;
    shown = { tracks: s.tracks, selected: s.selectedTrackId };
    // Same tracks in the same order: only the rows of changed tracks are updated.
    if (before && before.selected === s.selectedTrackId && before.tracks.length === s.tracks.length && before.tracks.every((t, i) => t.id === s.tracks[i].id && rows.has(t.id) === (t.type !== "master"))) {
      let index = 0;
      for (let i = 0; i < s.tracks.length; i++) {
        const t = s.tracks[i];
        if (t.type === "master") continue;
        if (t !== before.tracks[i]) rows.get(t.id)!.update(t, index, s.selectedTrackId === t.id);
        index++;
      }
      return;
    }
    const tracks = s.tracks.filter((t) => t.type !== "master");
    const seen = new Set<string>();
    tracks.forEach((t, i) => {
      seen.add(t.id);
      let row = rows.get(t.id);
      if (!row) {
        row = new HeaderRow(t, actions, store, startDrag);
        rows.set(t.id, row);
      }
      row.update(t, i, s.selectedTrackId === t.id);
      if (list.children[i] !== row.box) list.insertBefore(row.box, list.children[i] ?? null);
    });
    for (const [id, row] of rows)
      if (!seen.has(id)) {
        row.box.remove();
        rows.delete(id);
      }
    empty.hidden = tracks.length > 0;
  });

  const drawMeters = () => {
    for (const row of rows.values()) {
      const ctx = fitCanvas(row.meter, 6, rowHeight - 14);
      if (ctx) drawMeter(ctx, meters.get(row.id), 6, rowHeight - 14, { compact: true });
    }
  };
  meters.onFrame(() => {
    if (store.get().view === "arrange") drawMeters();
  });
  return root;
}
