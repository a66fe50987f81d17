// The mixer: one strip per track and the master, with fader, pan, mute, solo
// and live meters (peak hold, clip light that a click resets).
import type { Actions } from "../actions";
import type { MeterBank } from "../bridge/meters";
import { masterTrackId, type Track } from "../state/model";
import type { Store } from "../state/store";
import { fitCanvas, h, setText, toggleClass } from "./dom";
import { drawMeter } from "./meterDrawing";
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

class Strip {
  readonly el: HTMLElement;
  private readonly name: HTMLElement;
  private readonly fader: HTMLElement;
  private readonly thumb: HTMLElement;
  private readonly readout: HTMLElement;
  private readonly pan: HTMLElement;
  private readonly panDot: HTMLElement;
  private readonly mute: HTMLButtonElement;
  private readonly solo: HTMLButtonElement;
  readonly meter: HTMLCanvasElement;
  private track!: Track;

  constructor(track: Track, private readonly actions: Actions, private readonly meters: MeterBank) {
    this.name = h("div", { class: "strip-name" });
    this.pan = h("div", { class: "pan", tabindex: 0, role: "slider", "aria-label": "Pan", "aria-valuemin": -100, "aria-valuemax": 100, "data-testid": "pan" });
    this.panDot = h("div", { class: "pan-dot" });
    this.pan.append(h("div", { class: "pan-centre" }), this.panDot);
    this.mute = h("button", { class: "ms-btn mute", type: "button", title: "Mute", "aria-label": "Mute", "data-testid": "mixer-mute" }, "M");
    this.solo = h("button", { class: "ms-btn solo", type: "button", title: "Solo", "aria-label": "Solo", "data-testid": "mixer-solo" }, "S");
    this.mute.addEventListener("click", () => this.actions.setMute(this.track.id, !this.track.isMuted));
    this.solo.addEventListener("click", () => this.actions.setSolo(this.track.id, !this.track.isSoloed));
    this.thumb = h("div", { class: "fader-thumb" });
    this.fader = h("div", { class: "fader", tabindex: 0, role: "slider", "aria-label": "Volume", "aria-valuemin": -100, "aria-valuemax": topDb, "data-testid": "fader" }, h("div", { class: "fader-track" }), this.thumb);
    this.fader.style.height = faderHeight + "px";
    this.readout = h("div", { class: "fader-readout" });
    this.meter = h("canvas", { class: "strip-meter", title: "Click to reset the clip light" });
    this.meter.addEventListener("click", () => this.meters.resetClip(this.track.id));
    this.el = h(
      "div",
      { class: "strip", "data-testid": "strip" },
      h("div", { class: "strip-colour" }),
      this.pan,
      h("div", { class: "strip-buttons" }, this.mute, this.solo),
      h("div", { class: "strip-fader-area" }, this.fader, this.meter),
      this.readout,
      this.name,
    );
    this.wireFader();
    this.wirePan();
    this.update(track, 0);
  }

  get id(): string {
    return this.track.id;
  }

  update(track: Track, index: number): void {
    this.track = track;
    this.el.dataset.trackId = track.id;
    toggleClass(this.el, "master", track.id === masterTrackId || track.type === "master");
    this.el.style.setProperty("--track-colour", track.type === "master" ? "#e5e7eb" : trackColour(track, index));
    setText(this.name, track.name);
    this.name.title = track.name;
    toggleClass(this.mute, "active", track.isMuted);
    this.mute.setAttribute("aria-pressed", String(track.isMuted));
    toggleClass(this.solo, "active", track.isSoloed);
    this.solo.setAttribute("aria-pressed", String(track.isSoloed));
    const master = track.type === "master";
    this.mute.hidden = master;
    this.solo.hidden = master;
    this.pan.style.visibility = master ? "hidden" : "visible";
    const p = dbToFader(track.faderGain);
    this.thumb.style.bottom = `calc(${p * 100}% - 9px)`;
    this.fader.setAttribute("aria-valuenow", String(track.faderGain));
    this.fader.setAttribute("aria-valuetext", formatDb(track.faderGain) + " dB");
    setText(this.readout, formatDb(track.faderGain));
    this.panDot.style.left = `${((track.pan + 1) / 2) * 100}%`;
    this.pan.setAttribute("aria-valuenow", String(Math.round(track.pan * 100)));
    this.pan.title = track.pan === 0 ? "Centre" : track.pan < 0 ? `${Math.round(-track.pan * 100)} L` : `${Math.round(track.pan * 100)} R`;
  }

  drawMeter(): void {
    const ctx = fitCanvas(this.meter, meterWidth, faderHeight);
    if (ctx) drawMeter(ctx, this.meters.get(this.track.id), meterWidth, faderHeight);
  }

  private wireFader(): void {
    const setFromY = (clientY: number) => {
      const r = this.fader.getBoundingClientRect();
      const p = 1 - (clientY - r.top) / r.height;
      const db = Math.round(faderToDb(Math.max(0, Math.min(1, p))) * 10) / 10;
      this.actions.setGain(this.track.id, db);
    };
    this.fader.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      this.fader.focus();
      this.fader.setPointerCapture(e.pointerId);
      setFromY(e.clientY);
      const move = (ev: PointerEvent) => setFromY(ev.clientY);
      const up = () => {
        this.fader.removeEventListener("pointermove", move);
        this.fader.removeEventListener("pointerup", up);
      };
      this.fader.addEventListener("pointermove", move);
      this.fader.addEventListener("pointerup", up);
    });
    this.fader.addEventListener("dblclick", () => this.actions.setGain(this.track.id, 0));
    this.fader.addEventListener("keydown", (e) => {
      const step = e.shiftKey ? 0.1 : 1;
      const g = Math.max(-60, this.track.faderGain);
      if (e.key === "ArrowUp") this.actions.setGain(this.track.id, Math.min(topDb, g + step));
      else if (e.key === "ArrowDown") this.actions.setGain(this.track.id, g - step <= -60 ? -100 : g - step);
      else if (e.key === "0") this.actions.setGain(this.track.id, 0);
      else return;
      e.preventDefault();
      e.stopPropagation();
    });
  }

  private wirePan(): void {
    const setFromX = (clientX: number) => {
      const r = this.pan.getBoundingClientRect();
      let v = ((clientX - r.left) / r.width) * 2 - 1;
      if (Math.abs(v) < 0.04) v = 0;
      this.actions.setPan(this.track.id, Math.round(v * 100) / 100);
    };
    this.pan.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      this.pan.focus();
      this.pan.setPointerCapture(e.pointerId);
      setFromX(e.clientX);
      const move = (ev: PointerEvent) => setFromX(ev.clientX);
      const up = () => {
        this.pan.removeEventListener("pointermove", move);
        this.pan.removeEventListener("pointerup", up);
      };
      this.pan.addEventListener("pointermove", move);
      this.pan.addEventListener("pointerup", up);
    });
    this.pan.addEventListener("dblclick", () => this.actions.setPan(this.track.id, 0));
    this.pan.addEventListener("keydown", (e) => {
      if (e.key === "ArrowLeft") this.actions.setPan(this.track.id, this.track.pan - 0.05);
      else if (e.key === "ArrowRight") this.actions.setPan(this.track.id, this.track.pan + 0.05);
      else return;
      e.preventDefault();
      e.stopPropagation();
    });
  }
}

export function createMixer(store: Store, actions: Actions, meters: MeterBank): HTMLElement {
  const strips = h("div", { class: "strips" });
  const masterBox = h("div", { class: "master-box" });
  const root = h("div", { class: "mixer", "data-testid": "mixer", role: "region", "aria-label": "Mixer" }, strips, masterBox);
  const byId = new Map<string, Strip>();

  store.subscribe((s) => {
    const seen = new Set<string>();
    const user = s.tracks.filter((t) => t.type !== "master");
    user.forEach((t, i) => {
      seen.add(t.id);
      let strip = byId.get(t.id);
      if (!strip) {
        strip = new Strip(t, actions, meters);
        byId.set(t.id, strip);
      }
      strip.update(t, i);
      if (strips.children[i] !== strip.el) strips.insertBefore(strip.el, strips.children[i] ?? null);
    });
    const master = s.tracks.find((t) => t.type === "master");
    if (master) {
      seen.add(master.id);
      let strip = byId.get(master.id);
      if (!strip) {
        strip = new Strip(master, actions, meters);
        byId.set(master.id, strip);
        masterBox.append(strip.el);
      }
      strip.update(master, 0);
    }
    for (const [id, strip] of byId)
      if (!seen.has(id)) {
        strip.el.remove();
        byId.delete(id);
      }
    for (const strip of byId.values()) strip.drawMeter();
  });

  meters.onFrame(() => {
    if (root.offsetParent === null) return; // hidden
    for (const strip of byId.values()) strip.drawMeter();
  });
  return root;
}
