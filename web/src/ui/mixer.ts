// The mixer: one strip per track, bus and the master, with output selector,
// sends, fader, pan, mute, solo, solo-safe and live meters (peak hold, clip
// light that a click resets). Strips selected together move their faders as
// one and can be dragged to a new place together.
import "./mixerRouting.css";
import type { Actions } from "../actions";
import type { MeterBank } from "../bridge/meters";
import type { MixActions } from "../mix/mixActions";
import { hasChannelPans, masterTrackId, pairForPan, trackPan, type Send, type Track } from "../state/model";
import type { AutomationTarget } from "../automation/laneTypes";
import type { Store } from "../state/store";
import { confirmBusDelete, describeBusRoutes } from "./busDelete";
import { ControlError } from "./controlError";
import { editInPlace, fitCanvas, h, setHidden, setText, toggleClass, icon } from "./dom";
import { drawMeter, meterAtRest } from "./meterDrawing";
import { createMixerToolbar } from "./mixerToolbar";
import { OutputSelector } from "./routing";
import { formatSendDb, parseSendDb, SendSection } from "./sends";
import { controlGestures, muteTarget, panTarget, volumeTarget } from "../automation/controlGestures";
import { trackColour } from "./trackHeaders";

const faderHeight = 220;
const meterWidth = 14;
const topDb = 6;
const rangeDb = 66;

// Fader travel is square-law in dB so the region around unity gets most room.
export function faderToDb(p: number): number {
  if (p <= 0.001) return -100;
  return topDb - rangeDb * (1 - p) * (1 - p);
}

export function dbToFader(db: number): number {
  if (db <= topDb - rangeDb) return 0;
  return Math.max(0, Math.min(1, 1 - Math.sqrt((topDb - Math.min(topDb, db)) / rangeDb)));
}

function formatDb(db: number): string {
  if (db <= -60) return "-∞";
  return (db > 0 ? "+" : "") + db.toFixed(1);
}

// The gain readout is drawn, not laid out: new text in a box makes the browser
// lay out the page and hit-test the pointer again in every frame of a drag,
// a new picture only repaints. The fader's value text carries it for readers.
// At rest it is shown as a picture of the drawn text: a canvas on the page
// costs the browser work in every frame even when nothing is drawn on it, and
// a mixer shows hundreds. While its fader is held a canvas takes over.
const readoutWidth = 52;
const readoutHeight = 17;
let readoutLook: { font: string; colour: string } | null = null;
const readoutPictures = new Map<string, string>();

function readoutPicture(text: string): string {
  const key = `${window.devicePixelRatio || 1}|${text}`;
  let url = readoutPictures.get(key);
  if (url === undefined) {
    if (readoutPictures.size >= 2048) readoutPictures.clear();
    const canvas = document.createElement("canvas");
    drawReadout(canvas, text);
    url = canvas.toDataURL();
    readoutPictures.set(key, url);
  }
  return url;
}

function drawReadout(canvas: HTMLCanvasElement, text: string): void {
  const ctx = fitCanvas(canvas, readoutWidth, readoutHeight);
  if (!ctx) return;
  if (!readoutLook) {
    const root = getComputedStyle(document.documentElement);
    readoutLook = { font: `11px ${getComputedStyle(document.body).fontFamily}`, colour: root.getPropertyValue("--text-dim").trim() || "#8c93a0" };
  }
  ctx.clearRect(0, 0, readoutWidth, readoutHeight);
  ctx.font = readoutLook.font;
  ctx.fillStyle = readoutLook.colour;
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillText(text, readoutWidth / 2, readoutHeight / 2 + 0.5);
}

// The thumb's pictures as the style sheet gives them (resting, focused), made
// ready for drawing the first time a fader is held: until one is decoded the
// held fader moves its picture as a fader at rest does, and `ready` is told
// once it can be drawn.
const thumbPictures = new Map<string, Promise<HTMLImageElement> | HTMLImageElement>();

function thumbPicture(cssImage: string, ready: () => void): HTMLImageElement | null {
  const url = /^url\("(.*)"\)$/s.exec(cssImage)?.[1];
  if (!url) return null;
  let known = thumbPictures.get(url);
  if (known instanceof HTMLImageElement) return known;
  if (!known) {
    const img = new Image();
    img.src = url;
    known = img.decode().then(() => {
      thumbPictures.set(url, img);
      return img;
    });
    thumbPictures.set(url, known);
  }
  known.then(ready, () => undefined);
  return null;
}

const thumbWidth = 34;
const thumbHeight = 248;

// What the strips share: the actions, the mixer's selection and drags.
interface StripHost {
  actions: Actions;
  mix: MixActions;
  meters: MeterBank;
  store: Store;
  startStripDrag(strip: Strip, e: PointerEvent): void;
  startSendDrag(send: { send: Send; el: HTMLElement }, e: PointerEvent): void;
  select(trackId: string, additive: boolean): void;
  tracks(): Track[];
}

// `except` names a field left out of the comparison.
function sameTrack(a: Track, b: Track, except?: keyof Track): boolean {
  if (a === b) return true;
  for (const key of Object.keys(a) as (keyof Track)[]) {
    const x = a[key];
    const y = b[key];
    // A strip shows nothing of the track's lanes, which can hold thousands of points to compare.
    if (x === y || key === "automationLanes" || key === except) continue;
    if (typeof x === "object" && typeof y === "object" && JSON.stringify(x) === JSON.stringify(y)) continue;
    return false;
  }
  return true;
}

class Strip {
  readonly el: HTMLElement;
  private readonly name: HTMLElement;
  private readonly fader: HTMLElement;
  private readonly thumb: HTMLElement;
  private readonly readout: HTMLDivElement;
  private readonly readoutPicture: HTMLImageElement;
  private readoutCanvas: HTMLCanvasElement | null = null;
  private readoutHeld = false;
  // Counts releases, so that a picture decoded late does not end a newer hold.
  private readoutReleases = 0;
  private shownReadout = "";
  private readonly pan: HTMLElement;
  private readonly panReadout = h("div", { class: "pan-readout", "data-testid": "pan-readout" });
  private readonly panDot: HTMLElement;
  private readonly mute: HTMLButtonElement;
  private readonly solo: HTMLButtonElement;
  private readonly soloSafe: HTMLButtonElement;
  private readonly panLink: HTMLButtonElement;
  private readonly panInverse: HTMLButtonElement;
  private readonly remove: HTMLButtonElement;
  private readonly output: OutputSelector;
  readonly sends: SendSection;
  private readonly error = new ControlError();
  readonly meter: HTMLCanvasElement;
  private readonly meterBox: HTMLElement;
  private meterResting = false;
  private track!: Track;
  private index = -1;
  private selected = false;
  private shownLift = "";
  // While a fader is held its thumb is drawn on a canvas over the resting
  // one: a drawn change reaches the screen through the compositor alone,
  // where a moved picture makes the browser paint and re-layer the page (all
  // strips on screen and those kept ready beside them) in every frame.
  private heldThumb: HTMLCanvasElement | null = null;
  // The picture rasterised once per hold: a drawn vector picture is rendered
  // again on every draw, a raster is copied.
  private heldPicture: { raster: HTMLCanvasElement; width: number; height: number } | null = null;
  private shownPanLeft = "";

  constructor(track: Track, private readonly host: StripHost) {
    const { actions, meters, mix } = host;
    this.name = h("div", { class: "strip-name", title: "Click to select (Ctrl or Shift: several), drag to move, double-click to rename", "data-testid": "strip-name" });
    this.pan = h("div", { class: "pan", tabindex: 0, role: "slider", "aria-label": "Pan", "aria-valuemin": -100, "aria-valuemax": 100, "data-testid": "pan" });
    this.panDot = h("div", { class: "pan-dot" });
    this.pan.append(h("div", { class: "pan-centre" }), this.panDot);
    this.mute = h("button", { class: "ms-btn mute", type: "button", title: "Mute", "aria-label": "Mute", "data-testid": "mixer-mute" }, "M");
    this.solo = h("button", { class: "ms-btn solo", type: "button", title: "Solo", "aria-label": "Solo", "data-testid": "mixer-solo" }, "S");
    this.soloSafe = h("button", { class: "ms-btn solo-safe", type: "button", title: "Solo-safe: keeps playing when other tracks are soloed", "aria-label": "Solo-safe", "data-testid": "solo-safe" }, "SS");
    this.panLink = h("button", { class: "ms-btn pan-link", type: "button", title: "Link the two channels' pans", "aria-label": "Pan link", "data-testid": "pan-link" }, "L");
    this.panInverse = h("button", { class: "ms-btn pan-inverse", type: "button", title: "Inverse pan link: the second channel moves opposite to the first", "aria-label": "Inverse pan link", "data-testid": "pan-inverse" }, icon("swap"));
    this.remove = h("button", { class: "strip-delete", type: "button", title: "Delete the bus", "aria-label": "Delete the bus", "data-testid": "delete-bus" }, "×");
    this.mute.addEventListener("click", () => {
      controlGestures.step(this.track.id, muteTarget, this.track.isMuted ? 1 : 0, this.track.isMuted ? 0 : 1);
      void actions.setMute(this.track.id, !this.track.isMuted);
    });
    this.solo.addEventListener("click", () => actions.setSolo(this.track.id, !this.track.isSoloed));
    this.soloSafe.addEventListener("click", async () => this.error.show(await mix.setSoloSafe(this.track.id, !this.track.isSoloSafe)));
    this.panLink.addEventListener("click", async () => this.error.show(await mix.setPanLink(this.track.id, !this.track.panLink, this.track.panInverse)));
    this.panInverse.addEventListener("click", async () => this.error.show(await mix.setPanLink(this.track.id, this.track.panLink, !this.track.panInverse)));
    this.remove.addEventListener("click", () => this.deleteBus());
    this.thumb = h("div", { class: "fader-thumb" });
    this.fader = h("div", { class: "fader", tabindex: 0, role: "slider", "aria-label": "Volume", "aria-valuemin": -100, "aria-valuemax": topDb, "data-testid": "fader" }, h("div", { class: "fader-track" }), this.thumb);
    this.fader.style.height = faderHeight + "px";
    this.readoutPicture = h("img", { class: "fader-readout-picture", alt: "" });
    this.readout = h("div", { class: "fader-readout", title: "Click to type the level in dB", "data-testid": "fader-readout" }, this.readoutPicture);
    this.meter = h("canvas", { class: "strip-meter", title: "Click to reset the clip light" });
    this.meterBox = h("div", { class: "strip-meter-box", title: "Click to reset the clip light" }, this.meter);
    this.meterBox.addEventListener("click", () => meters.resetClip(this.track.id));
    this.output = new OutputSelector(mix, () => host.tracks());
    this.sends = new SendSection(mix, (row, e) => host.startSendDrag(row, e));
    // The strip's width is the track's own view setting, kept by the engine with the track.
    const colour = h("div", { class: "strip-colour", title: "Double-click: narrow or wide strip", "data-testid": "strip-width" });
    colour.addEventListener("dblclick", async () => {
      const props = this.track.realTimeProperties ?? {};
      this.error.show(await mix.setRealTimeProperties(this.track.id, { ...props, narrow: props.narrow !== true }));
    });
    this.el = h(
      "div",
      { class: "strip", "data-testid": "strip" },
      colour,
      this.output.el,
      this.sends.el,
      this.pan,
      this.panReadout,
      h("div", { class: "strip-buttons" }, this.mute, this.solo, this.soloSafe, this.panLink, this.panInverse),
      h("div", { class: "strip-fader-area" }, this.fader, this.meterBox),
      this.readout,
      h("div", { class: "strip-foot" }, this.name, this.remove),
      this.error.el,
    );
    this.wireFader();
    this.wireReadout();
    this.wirePan();
    this.wireName();
    this.update(track, 0, false, true);
  }

  get id(): string {
    return this.track.id;
  }

  get current(): Track {
    return this.track;
  }

  // The track as the store holds it now: a strip shows a change from the next
  // frame on, and a key pressed again before then steps on from the change.
  private latest(): Track {
    return this.host.store.get().tracks.find((t) => t.id === this.track.id) ?? this.track;
  }

  // Returns false when nothing visible changed (a drag on another strip).
  update(track: Track, index: number, selected: boolean, force = false): boolean {
    if (!force && index === this.index && selected === this.selected && sameTrack(track, this.track, "faderGain")) {
      const moved = track.faderGain !== this.track.faderGain;
      this.track = track;
      // A fader move, the commonest change by far: the fader and its readout follow, nothing else is touched.
      if (moved) this.showGain(track.faderGain);
      return moved;
    }
    this.track = track;
    this.index = index;
    this.selected = selected;
    const master = track.id === masterTrackId || track.type === "master";
    this.el.dataset.trackId = track.id;
    toggleClass(this.el, "master", master);
    toggleClass(this.el, "bus", track.isBus);
    toggleClass(this.el, "selected", selected);
    toggleClass(this.el, "narrow", track.realTimeProperties?.narrow === true);
    this.el.setAttribute("aria-selected", String(selected));
    // Unchanged values are not written again: each write makes the strip's style be worked out anew.
    const colour = master ? "#e5e7eb" : trackColour(track, index);
    if (this.el.style.getPropertyValue("--track-colour") !== colour) this.el.style.setProperty("--track-colour", colour);
    if (!this.name.querySelector("input")) setText(this.name, track.name);
    this.name.title = track.name;
    toggleClass(this.mute, "active", track.isMuted);
    this.mute.setAttribute("aria-pressed", String(track.isMuted));
    toggleClass(this.solo, "active", track.isSoloed);
    this.solo.setAttribute("aria-pressed", String(track.isSoloed));
    toggleClass(this.soloSafe, "active", track.isSoloSafe);
    this.soloSafe.setAttribute("aria-pressed", String(track.isSoloSafe));
    toggleClass(this.panLink, "active", track.panLink);
    this.panLink.setAttribute("aria-pressed", String(track.panLink));
    setHidden(this.mute, master);
    setHidden(this.solo, master);
    setHidden(this.soloSafe, master);
    setHidden(this.panLink, master || track.channelCount < 2);
    toggleClass(this.panInverse, "active", track.panInverse);
    this.panInverse.setAttribute("aria-pressed", String(track.panInverse));
    setHidden(this.panInverse, this.panLink.hidden);
    setHidden(this.remove, !track.isBus);
    setHidden(this.output.el, master);
    setHidden(this.sends.el, master || track.isBus);
    if (!master) this.output.update(track);
    this.pan.style.visibility = master ? "hidden" : "visible";
    this.showGain(track.faderGain);
    const pan = trackPan(track);
    const left = `${((pan + 1) / 2) * 100}%`;
    if (this.shownPanLeft !== left) this.panDot.style.left = this.shownPanLeft = left;
    this.pan.setAttribute("aria-valuenow", String(Math.round(pan * 100)));
    const panText = Math.round(pan * 100) === 0 ? "C" : pan < 0 ? `${Math.round(-pan * 100)} L` : `${Math.round(pan * 100)} R`;
    this.pan.title = panText === "C" ? "Centre" : panText;
    this.pan.setAttribute("aria-valuetext", this.pan.title);
    setText(this.panReadout, panText);
    setHidden(this.panReadout, master);
    return true;
  }

  private showGain(db: number): void {
    // The thumb's picture sits at the top of its box when the fader is at the top.
    const p = dbToFader(db);
    this.showLift(Math.round(faderHeight - 1 - p * faderHeight));
    this.fader.setAttribute("aria-valuenow", String(db));
    this.fader.setAttribute("aria-valuetext", formatDb(db) + " dB");
    const readout = formatDb(db);
    if (readout === this.shownReadout) return;
    this.shownReadout = readout;
    if (this.readoutHeld && this.readoutCanvas) drawReadout(this.readoutCanvas, readout);
    else this.showReadoutPicture();
  }

  private showReadoutPicture(): void {
    const url = readoutPicture(this.shownReadout);
    if (this.readoutPicture.getAttribute("src") !== url) this.readoutPicture.src = url;
  }

  // Held: the canvas shows the readout. Let go: the picture comes back once it
  // is decoded, so that no frame shows the value from before the drag.
  private holdReadout(held: boolean): void {
    this.readoutHeld = held;
    if (held) {
      if (!this.readoutCanvas) {
        this.readoutCanvas = h("canvas", { class: "fader-readout-held" });
        this.readout.append(this.readoutCanvas);
      }
      drawReadout(this.readoutCanvas, this.shownReadout);
      this.readout.classList.add("held");
      return;
    }
    this.showReadoutPicture();
    const release = ++this.readoutReleases;
    void this.readoutPicture
      .decode()
      .catch(() => undefined)
      .then(() => {
        if (release === this.readoutReleases && !this.readoutHeld) this.readout.classList.remove("held");
      });
  }

  private showLift(px: number): void {
    const lift = `${px}px`;
    if (this.shownLift === lift) return;
    this.shownLift = lift;
    if (this.heldPicture) this.drawHeldThumb();
    else this.thumb.style.backgroundPositionY = lift;
  }

  private drawHeldThumb(): void {
    const ctx = this.heldThumb && fitCanvas(this.heldThumb, thumbWidth, thumbHeight);
    if (!ctx || !this.heldPicture) return;
    ctx.clearRect(0, 0, thumbWidth, thumbHeight);
    const { raster, width, height } = this.heldPicture;
    ctx.drawImage(raster, 0, parseInt(this.shownLift, 10), width, height);
  }

  // Held: the canvas takes over with the picture the thumb shows now (with
  // its focus ring once a key was used on it). Let go: the thumb's own
  // picture comes back where the canvas left it.
  private holdThumb(held: boolean): void {
    if (held) {
      const picture = thumbPicture(getComputedStyle(this.thumb).backgroundImage, () => {
        if (this.fader.classList.contains("dragging")) this.holdThumb(true);
      });
      if (!picture) {
        this.holdThumb(false);
        return;
      }
      if (!this.heldThumb) {
        this.heldThumb = h("canvas", { class: "fader-thumb-held", "aria-hidden": "true" });
        this.thumb.after(this.heldThumb);
      }
      const raster = h("canvas", {});
      const width = picture.naturalWidth;
      const height = picture.naturalHeight;
      const ctx = fitCanvas(raster, width, height);
      if (!ctx) return;
      ctx.drawImage(picture, 0, 0);
      this.heldPicture = { raster, width, height };
      this.drawHeldThumb();
      this.fader.classList.add("held");
      return;
    }
    if (!this.heldPicture) return;
    this.heldPicture = null;
    this.thumb.style.backgroundPositionY = this.shownLift;
    this.fader.classList.remove("held");
  }

  // Another strip was added, removed or renamed: the output choices follow.
  destinationsChanged(): void {
    if (this.track.type !== "master") this.output.update(this.track, true);
  }

  // A silent meter is hidden over a box drawn to look the same, so most strips
  // carry no canvas layer for the compositor and are not redrawn every frame.
  // The canvas still holds the resting picture for anyone reading it.
  drawMeter(): void {
    const m = this.host.meters.get(this.track.id);
    const resting = meterAtRest(m);
    if (resting && this.meterResting) return;
    const ctx = fitCanvas(this.meter, meterWidth, faderHeight);
    if (ctx) drawMeter(ctx, m, meterWidth, faderHeight);
    if (resting !== this.meterResting) toggleClass(this.meter, "resting", (this.meterResting = resting));
  }

  private async deleteBus(): Promise<void> {
    const bus = this.track;
    const { outputs, sends } = this.host.mix.routesInto(bus.id);
    const names = new Map(this.host.tracks().map((t) => [t.id, t.name]));
    const lines = describeBusRoutes(bus, outputs, sends, (id) => names.get(id) ?? id);
    if (lines.length && !(await confirmBusDelete(bus, lines))) return;
    this.error.show(await this.host.mix.deleteBus(bus.id));
  }

  private wireFader(): void {
    // With several strips selected, the others follow this fader by the same number of dB.
    let group: { from: number; others: Map<string, number> } | null = null;
    const apply = (db: number) => {
      if (!group) {
        this.host.actions.setGain(this.track.id, db);
        return;
      }
      const delta = db - group.from;
      const gains = new Map([[this.track.id, db]]);
      for (const [id, start] of group.others) gains.set(id, db <= -100 ? -100 : Math.max(-100, Math.min(topDb, Math.round((start + delta) * 10) / 10)));
      this.host.mix.setGroupGains(gains);
    };
    // The fader stays where it is during a drag: its box is read once, at the press,
    // so a move does not force a layout of the whole mixer.
    let box: DOMRect | null = null;
    const setFromY = (clientY: number) => {
      const r = box ?? this.fader.getBoundingClientRect();
      const p = 1 - (clientY - r.top) / r.height;
      const db = Math.round(faderToDb(Math.max(0, Math.min(1, p))) * 10) / 10;
      controlGestures.change(this.track.id, volumeTarget, db);
      apply(db);
    };
    this.fader.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      this.fader.focus();
      box = this.fader.getBoundingClientRect();
      this.fader.classList.add("dragging");
      this.holdThumb(true);
      this.holdReadout(true);
      this.fader.setPointerCapture(e.pointerId);
      controlGestures.begin(this.track.id, volumeTarget, this.track.faderGain);
      const selection = this.host.store.get().mixSelection;
      if (selection.length > 1 && selection.includes(this.track.id)) {
        const tracks = this.host.tracks();
        const others = new Map<string, number>();
        for (const id of selection) {
          const t = tracks.find((x) => x.id === id);
          if (t && id !== this.track.id) others.set(id, Math.max(-60, t.faderGain));
        }
        group = { from: Math.max(-60, this.track.faderGain), others };
        void this.host.mix.beginGroupMove();
      }
      const release = this.host.actions.holdTrackList();
      setFromY(e.clientY);
      const move = (ev: PointerEvent) => setFromY(ev.clientY);
      const up = () => {
        release();
        this.fader.removeEventListener("pointermove", move);
        this.fader.removeEventListener("pointerup", up);
        this.fader.removeEventListener("lostpointercapture", up);
        if (group) void this.host.mix.endGroupMove();
        group = null;
        box = null;
        this.fader.classList.remove("dragging");
        this.holdThumb(false);
        this.holdReadout(false);
        controlGestures.end(this.track.id, volumeTarget);
      };
      this.fader.addEventListener("pointermove", move);
      this.fader.addEventListener("pointerup", up);
      // A drag the browser takes away (a touch turned into a scroll, a window switch) ends as a release does.
      this.fader.addEventListener("lostpointercapture", up);
    });
    // Focus shown or hidden while held (a key shows it) changes the thumb's
    // picture: the canvas follows.
    const refocused = () => {
      if (this.fader.classList.contains("dragging")) this.holdThumb(true);
    };
    this.fader.addEventListener("focus", refocused);
    this.fader.addEventListener("blur", refocused);
    this.fader.addEventListener("keydown", refocused, true);
    this.fader.addEventListener("keyup", refocused, true);
    const setOnce = (db: number) => this.setGainOnce(db);
    this.fader.addEventListener("dblclick", () => setOnce(0));
    this.fader.addEventListener("keydown", (e) => {
      const step = e.shiftKey ? 0.1 : 1;
      const g = Math.max(-60, this.latest().faderGain);
      if (e.key === "ArrowUp") setOnce(Math.min(topDb, g + step));
      else if (e.key === "ArrowDown") setOnce(g - step <= -60 ? -100 : g - step);
      else if (e.key === "0") setOnce(0);
      else return;
      e.preventDefault();
      e.stopPropagation();
    });
  }

  private setGainOnce(db: number): void {
    controlGestures.step(this.track.id, volumeTarget, this.latest().faderGain, db);
    this.host.actions.setGain(this.track.id, db);
  }

  // A click on the readout opens it for typing, as a send's level is: Enter
  // (or leaving the field) sets the level typed in dB ("-inf" for silence),
  // Escape keeps the level as it was, and what cannot be read is refused
  // beside the strip with the level kept.
  private wireReadout(): void {
    this.readout.addEventListener("click", () => {
      if (this.readout.querySelector("input")) return;
      const shown = formatSendDb(this.latest().faderGain);
      const input = h("input", { class: "fader-readout-input", type: "text", value: shown, "aria-label": "Volume in dB", "data-testid": "fader-readout-input", spellcheck: "false", autocomplete: "off" });
      editInPlace(input, (cancelled) => {
        input.remove();
        if (cancelled || input.value.trim() === shown) return;
        const db = parseSendDb(input.value);
        if (db === null) {
          this.error.show("Write the level in dB, for example -12, or -inf for silence.");
          return;
        }
        this.error.show(null);
        this.setGainOnce(db);
      });
      this.readout.append(input);
      input.focus();
      input.select();
    });
  }

  // What a pan gesture moves, for a pass that writes it: a two-channel
  // track's two channel pans (the lanes that play it back), else its pan.
  private panControls(track: Track): { target: AutomationTarget; now: number; at: (pan: number) => number }[] {
    if (!hasChannelPans(track)) return [{ target: panTarget, now: track.pan, at: (pan) => pan }];
    return [0, 1].map((channelIndex) => ({ target: { ...panTarget, channelIndex }, now: track.channelPans[channelIndex], at: (pan: number) => pairForPan(pan)[channelIndex] }));
  }

  private wirePan(): void {
    let held: ReturnType<Strip["panControls"]> = [];
    const setFromX = (clientX: number) => {
      const r = this.pan.getBoundingClientRect();
      let v = ((clientX - r.left) / r.width) * 2 - 1;
      if (Math.abs(v) < 0.04) v = 0;
      const pan = Math.round(v * 100) / 100;
      for (const c of held) controlGestures.change(this.track.id, c.target, c.at(pan));
      this.host.actions.setPan(this.track.id, pan);
    };
    const setOnce = (pan: number) => {
      const clamped = Math.max(-1, Math.min(1, pan));
      for (const c of this.panControls(this.latest())) controlGestures.step(this.track.id, c.target, c.now, c.at(clamped));
      this.host.actions.setPan(this.track.id, clamped);
    };
    this.pan.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      this.pan.focus();
      this.pan.setPointerCapture(e.pointerId);
      held = this.panControls(this.latest());
      for (const c of held) controlGestures.begin(this.track.id, c.target, c.now);
      const release = this.host.actions.holdTrackList();
      setFromX(e.clientX);
      const move = (ev: PointerEvent) => setFromX(ev.clientX);
      const up = () => {
        release();
        this.pan.removeEventListener("pointermove", move);
        this.pan.removeEventListener("pointerup", up);
        this.pan.removeEventListener("lostpointercapture", up);
        for (const c of held) controlGestures.end(this.track.id, c.target);
      };
      this.pan.addEventListener("pointermove", move);
      this.pan.addEventListener("pointerup", up);
      this.pan.addEventListener("lostpointercapture", up);
    });
    this.pan.addEventListener("dblclick", () => setOnce(0));
    this.pan.addEventListener("keydown", (e) => {
      if (e.key === "ArrowLeft") setOnce(trackPan(this.latest()) - 0.05);
      else if (e.key === "ArrowRight") setOnce(trackPan(this.latest()) + 0.05);
      else return;
      e.preventDefault();
      e.stopPropagation();
    });
  }

  private wireName(): void {
    this.name.addEventListener("pointerdown", (e) => {
      if (e.button !== 0 || this.track.type === "master" || this.name.querySelector("input")) return;
      this.host.startStripDrag(this, e);
    });
    this.name.addEventListener("dblclick", () => this.beginRename());
  }

  // A click without a drag selects: alone, or with Ctrl or Shift added to the others.
  clicked(additive: boolean): void {
    if (this.track.type !== "master") this.host.select(this.track.id, additive);
  }

  private beginRename(): void {
    if (this.track.type === "master" || this.name.querySelector("input")) return;
    const input = h("input", { class: "rename-input", type: "text", value: this.track.name, "aria-label": "Strip name", "data-testid": "strip-rename", maxlength: 200 });
    const finish = async (cancelled: boolean) => {
      const value = input.value.trim();
      this.name.replaceChildren(this.track.name);
      if (cancelled || !value || value === this.track.name) return;
      setText(this.name, value);
      const sentence = this.track.isBus ? await this.host.mix.renameBus(this.track.id, value) : await this.host.mix.renameTrack(this.track.id, value);
      if (sentence) setText(this.name, this.track.name);
      this.error.show(sentence);
    };
    editInPlace(input, (cancelled) => void finish(cancelled));
    this.name.replaceChildren(input);
    input.focus();
    input.select();
  }

  showError(sentence: string | null): void {
    this.error.show(sentence);
  }
}

const dragThresholdPx = 5;
const stripsPerGroup = 8;

export function createMixer(store: Store, actions: Actions, meters: MeterBank, mix: MixActions): HTMLElement {
  const strips = h("div", { class: "strips" });
  const masterBox = h("div", { class: "master-box" });
  const body = h("div", { class: "mixer-body" }, strips, masterBox);
  const root = h("div", { class: "mixer", "data-testid": "mixer", role: "region", "aria-label": "Mixer" }, createMixerToolbar(store, mix), body);
  const byId = new Map<string, Strip>();

  const stripAt = (clientX: number, clientY: number): Strip | null => {
    const el = (document.elementFromPoint(clientX, clientY) as HTMLElement | null)?.closest<HTMLElement>("[data-testid=strip]");
    return el ? byId.get(el.dataset.trackId ?? "") ?? null : null;
  };

  const host: StripHost = {
    actions,
    mix,
    meters,
    store,
    tracks: () => store.get().tracks,
    select(trackId, additive) {
      const current = store.get().mixSelection;
      const next = additive ? (current.includes(trackId) ? current.filter((id) => id !== trackId) : [...current, trackId]) : [trackId];
      store.update({ mixSelection: next, selectedTrackId: trackId });
    },
    // Strips move by their name: the selected strips together when the dragged one is among them.
    startStripDrag(strip, e) {
      const startX = e.clientX;
      let dragging = false;
      let target: Strip | null = null;
      const additive = e.ctrlKey || e.shiftKey || e.metaKey;
      const move = (ev: PointerEvent) => {
        if (!dragging && Math.abs(ev.clientX - startX) < dragThresholdPx) return;
        dragging = true;
        strip.el.classList.add("dragging");
        const over = stripAt(ev.clientX, ev.clientY);
        for (const s of byId.values()) toggleClass(s.el, "drop-target", s === over && over !== strip);
        target = over && over.current.type !== "master" ? over : null;
      };
      const up = () => {
        document.removeEventListener("pointermove", move);
        for (const s of byId.values()) toggleClass(s.el, "drop-target", false);
        strip.el.classList.remove("dragging");
        if (!dragging) {
          strip.clicked(additive);
          return;
        }
        if (!target || target === strip) return;
        const user = store.get().tracks.filter((t) => t.type !== "master").map((t) => t.id);
        const selection = store.get().mixSelection;
        const moving = selection.includes(strip.id) ? user.filter((id) => selection.includes(id)) : [strip.id];
        if (moving.includes(target.id)) return;
        const rest = user.filter((id) => !moving.includes(id));
        const at = rest.indexOf(target.id) + (user.indexOf(target.id) > user.indexOf(strip.id) ? 1 : 0);
        const order = [...rest.slice(0, at), ...moving, ...rest.slice(at)];
        void mix.reorderMany(order).then((sentence) => strip.showError(sentence));
      };
      document.addEventListener("pointermove", move);
      document.addEventListener("pointerup", up, { once: true });
    },
    // A send dropped on a slot of its own strip moves there; on another strip it is transferred.
    startSendDrag(row, e) {
      const send = row.send;
      const startY = e.clientY;
      const startX = e.clientX;
      let dragging = false;
      const move = (ev: PointerEvent) => {
        if (!dragging && Math.hypot(ev.clientX - startX, ev.clientY - startY) < dragThresholdPx) return;
        dragging = true;
        row.el.classList.add("dragging");
      };
      const up = (ev: PointerEvent) => {
        document.removeEventListener("pointermove", move);
        row.el.classList.remove("dragging");
        if (!dragging) return;
        const over = document.elementFromPoint(ev.clientX, ev.clientY) as HTMLElement | null;
        const targetStrip = stripAt(ev.clientX, ev.clientY);
        if (!over || !targetStrip || targetStrip.current.type === "master" || targetStrip.current.isBus) return;
        const overRow = over.closest<HTMLElement>("[data-testid=send]");
        const theirs = mix.sendsOf(targetStrip.id);
        const slot = overRow && overRow.dataset.sendId !== send.id ? Number(overRow.dataset.slot) : theirs.length ? Math.max(...theirs.map((s) => s.slotIndex)) + (targetStrip.id === send.sourceTrackId ? 0 : 1) : 0;
        const source = byId.get(send.sourceTrackId);
        if (targetStrip.id === send.sourceTrackId) {
          if (slot !== send.slotIndex) void mix.moveSend(send.id, slot).then((sentence) => source?.sends.showError(sentence));
        } else {
          void mix.transferSend(send.id, targetStrip.id, slot).then((sentence) => targetStrip.sends.showError(sentence));
        }
      };
      document.addEventListener("pointermove", move);
      document.addEventListener("pointerup", up, { once: true });
    },
  };

  // The strips of the tracks that differ from the list shown, when the list
  // keeps its order and no name or kind changed; false when a full pass is needed.
  const userIndex = new Map<string, number>();
  const updateChangedOnly = (shown: Track[], next: Track[]): boolean => {
    if (shown.length !== next.length) return false;
    const changed: number[] = [];
    for (let i = 0; i < next.length; i++) {
      const a = shown[i];
      const b = next[i];
      if (a === b) continue;
      if (a.id !== b.id || a.name !== b.name || a.isBus !== b.isBus || a.type !== b.type || !byId.has(b.id)) return false;
      changed.push(i);
    }
    const selection = store.get().mixSelection;
    for (const i of changed) {
      const t = next[i];
      const strip = byId.get(t.id)!;
      const master = t.type === "master";
      if (strip.update(t, master ? 0 : userIndex.get(t.id) ?? 0, !master && selection.includes(t.id))) strip.drawMeter();
      if (!master) strip.sends.update(t, sendsBySource.get(t.id) ?? [], shownBuses, shownBusesKey);
    }
    return true;
  };
  // The strips sit in groups, each skipped by the browser while out of view.
  // It checks every such box in every frame: a check per group of eight costs
  // an eighth of one per strip in a mixer of hundreds.
  const groups: HTMLElement[] = [];
  const placeStrip = (el: HTMLElement, i: number) => {
    const g = Math.floor(i / stripsPerGroup);
    while (groups.length <= g) {
      const group = h("div", { class: "strip-group" });
      groups.push(group);
      strips.append(group);
    }
    const at = i % stripsPerGroup;
    if (groups[g].children[at] !== el) groups[g].insertBefore(el, groups[g].children[at] ?? null);
  };
  let shownBuses: Track[] = [];
  let shownBusesKey = "";
  let shownSends: Send[] | null = null;
  let sendsBySource = new Map<string, Send[]>();
  let wasHidden = true;
  let tapRead = false;
  let shownDestinations = "";

  // Every strip, the buses' and the master's too, is as tall as the tallest
  // (a track's, with its routing and sends): their faders and names line up.
  // Measured again only when strips come, go or change their rows, and
  // never while the mixer is hidden (nothing is laid out then).
  const evenHeights = () => {
    if (root.offsetParent === null) return;
    root.style.removeProperty("--strip-height");
    let tallest = 0;
    for (const strip of byId.values()) tallest = Math.max(tallest, strip.el.offsetHeight);
    if (tallest > 0) root.style.setProperty("--strip-height", tallest + "px");
  };

  // Most store changes (busy marks, notices, the transport) leave the strips alone.
  let shownState: { tracks: Track[]; sends: Send[]; selection: string[]; view: string; connected: boolean } | null = null;
  store.subscribe((s) => {
    const before = shownState;
    if (before && before.tracks === s.tracks && before.sends === s.sends && before.selection === s.mixSelection && before.view === s.view && before.connected === s.connected) return;
    shownState = { tracks: s.tracks, sends: s.sends, selection: s.mixSelection, view: s.view, connected: s.connected };
    // A fader or a button changed a few tracks: only their strips are looked at.
    if (before && before.sends === s.sends && before.selection === s.mixSelection && before.view === s.view && before.connected === s.connected && updateChangedOnly(before.tracks, s.tracks)) return;
    const seen = new Set<string>();
    const user = s.tracks.filter((t) => t.type !== "master");
    if (s.sends !== shownSends) {
      shownSends = s.sends;
      sendsBySource = new Map();
      for (const send of s.sends) {
        const list = sendsBySource.get(send.sourceTrackId) ?? [];
        list.push(send);
        sendsBySource.set(send.sourceTrackId, list);
      }
      for (const list of sendsBySource.values()) list.sort((a, b) => a.slotIndex - b.slotIndex);
    }
    const buses = user.filter((t) => t.isBus);
    const busesKey = buses.map((b) => b.id + "\u0001" + b.name).join("\u0002");
    shownBuses = buses;
    shownBusesKey = busesKey;
    userIndex.clear();
    user.forEach((t, i) => userIndex.set(t.id, i));
    const destinationsKey = user.map((t) => t.id + "\u0001" + t.name + "\u0001" + t.isBus).join("\u0002");
    const destinationsChanged = destinationsKey !== shownDestinations;
    shownDestinations = destinationsKey;
    const selection = new Set(s.mixSelection);
    const changed: Strip[] = [];
    user.forEach((t, i) => {
      seen.add(t.id);
      let strip = byId.get(t.id);
      if (!strip) {
        strip = new Strip(t, host);
        byId.set(t.id, strip);
        changed.push(strip);
      }
      if (strip.update(t, i, selection.has(t.id))) changed.push(strip);
      if (destinationsChanged) strip.destinationsChanged();
      strip.sends.update(t, sendsBySource.get(t.id) ?? [], buses, busesKey);
      placeStrip(strip.el, i);
    });
    const master = s.tracks.find((t) => t.type === "master");
    if (master) {
      seen.add(master.id);
      let strip = byId.get(master.id);
      if (!strip) {
        strip = new Strip(master, host);
        byId.set(master.id, strip);
        masterBox.append(strip.el);
        changed.push(strip);
      }
      if (strip.update(master, 0, false)) changed.push(strip);
    }
    for (const [id, strip] of byId)
      if (!seen.has(id)) {
        strip.el.remove();
        byId.delete(id);
      }
    while (groups.length > Math.ceil(user.length / stripsPerGroup)) groups.pop()!.remove();
    for (const strip of changed) strip.drawMeter();
    evenHeights();

    // The engine keeps the meters' tap from the last run: the toolbar says it from the start.
    if (s.connected && !tapRead) {
      tapRead = true;
      void mix.readLevels(true);
    }
    // Shown again: the sends and the levels are read at once instead of waiting for the next push and frame.
    const hidden = s.view !== "mix";
    if (wasHidden && !hidden && s.connected) {
      void mix.refreshSends();
      if (!meters.hasFrame()) void mix.readLevels();
    }
    // Laid out once the mixer shows (it is shown after this).
    if (wasHidden && !hidden) requestAnimationFrame(evenHeights);
    wasHidden = hidden;
  });

  meters.onFrame(() => {
    if (root.offsetParent === null) return; // hidden
    for (const strip of byId.values()) strip.drawMeter();
  });
  return root;
}
