// Spectrum of up to four tracks: their third-octave curves overlaid, the
// eleven named bands, the figures of each track, and in words how much the
// tracks cover each other where they overlap.
import type { BridgeClient } from "../bridge/client";
import type { Store } from "../state/store";
import { h, setText } from "../ui/dom";
import { callChecked, failureSentence, FieldReader, fmtDb, fmtHz, newToken, readObject } from "./failures";
import { rangeMissingText, rangeOf, rangeSelect, type RangeChoice } from "./ranges";
import { trackPicker, type TrackPicker } from "./trackPicker";

export const mostSpectrumTracks = 4;
const curveColours = ["#7cc4ff", "#ffb347", "#8be28b", "#f28bd2"];

type Obj = Record<string, unknown>;

function num(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

// One masking pair in words: the louder track covers part of the quieter one.
export function maskingSentence(pair: Obj, nameOf: (id: string) => string, loudness: (id: string) => number | null): string {
  const a = String(pair.trackIdA ?? "");
  const b = String(pair.trackIdB ?? "");
  const covered = num(pair.quieterCoveredPct);
  const score = num(pair.overlapScore);
  if (covered === null || score === null) return `${nameOf(a)} and ${nameOf(b)} do not overlap.`;
  const la = loudness(a);
  const lb = loudness(b);
  const [louder, quieter] = la !== null && lb !== null && lb > la ? [b, a] : [a, b];
  const bands = Array.isArray(pair.bands) ? pair.bands.map(readObject).filter((x): x is Obj => !!x) : [];
  const where = bands.length && num(bands[0].centerHz) !== null ? `, most at ${fmtHz(num(bands[0].centerHz))}` : "";
  return `${nameOf(louder)} covers ${Math.round(covered)} % of ${nameOf(quieter)}${where}.`;
}

export class SpectrumPanel {
  readonly el: HTMLElement;
  readonly picker: TrackPicker;
  private readonly canvas: HTMLCanvasElement;
  private readonly status: HTMLElement;
  private readonly bar: HTMLProgressElement;
  private readonly details: HTMLElement;
  private readonly masking: HTMLElement;
  private readonly legend: HTMLElement;
  private readonly range: HTMLSelectElement;
  private token = "";
  private running = false;
  private curves: { name: string; colour: string; points: { hz: number; db: number }[] }[] = [];

  constructor(private readonly bridge: BridgeClient, private readonly store: Store) {
    this.picker = trackPicker(store, "spectrum", { includeMaster: true, most: mostSpectrumTracks });
    this.range = rangeSelect("spectrum-range");
    this.canvas = h("canvas", { width: 560, height: 200, class: "spectrum-curves", "data-testid": "spectrum-curves" });
    this.status = h("p", { class: "analysis-status", "data-testid": "spectrum-status" });
    this.bar = h("progress", { max: 1, value: 0, hidden: true, "data-testid": "spectrum-progress" });
    this.details = h("div", { class: "spectrum-details", "data-testid": "spectrum-details" });
    this.masking = h("ul", { class: "spectrum-masking", "data-testid": "spectrum-masking" });
    // Which curve is which: each track's name in its curve's colour.
    this.legend = h("ul", { class: "spectrum-legend", "aria-label": "Curves", "data-testid": "spectrum-legend" });
    this.el = h("section", { class: "analysis-tab spectrum-panel", "data-testid": "spectrum-panel" },
      h("div", { class: "analysis-controls" }, this.picker.el, h("label", {}, "Range", this.range),
        h("button", { class: "btn primary", type: "button", "data-testid": "spectrum-measure", onclick: () => void this.measure() }, "Measure")),
      this.bar, this.status, this.canvas, this.legend, this.masking, this.details);
    bridge.on<Obj>("loudnessProgress", (d) => {
      if (!this.running || !d || d.token !== this.token || num(d.fraction) === null) return;
      this.bar.value = Math.max(0, Math.min(1, num(d.fraction) ?? 0));
    });
  }

  async measure(): Promise<void> {
    if (this.running) return setText(this.status, "A measurement is already running.");
    const trackIds = this.picker.chosen();
    if (!trackIds.length) return setText(this.status, "Choose one to four tracks.");
    const choice = this.range.value as RangeChoice;
    const range = rangeOf(choice, this.store);
    if (!range) return setText(this.status, rangeMissingText(choice));
    this.running = true;
    this.token = newToken("spectrum");
    this.bar.hidden = false;
    this.bar.value = 0;
    setText(this.status, "Measuring… A measurement cannot be stopped once it has started.");
    try {
      this.take(await callChecked(this.bridge, "metering.measureTrackSpectrum", { trackIds, startTicks: range.startTicks, endTicks: range.endTicks, progressToken: this.token }));
    } catch (e) {
      setText(this.status, failureSentence(e));
    } finally {
      this.running = false;
      this.bar.hidden = true;
    }
  }

  take(result: Obj): void {
    const names = new Map(this.store.get().tracks.map((t) => [t.id, t.type === "master" ? "Master" : t.name]));
    const nameOf = (id: string) => names.get(id) ?? (id === "999" ? "Master" : `Track ${id}`);
    const tracks = Array.isArray(result.tracks) ? result.tracks.map(readObject).filter((x): x is Obj => !!x) : [];
    const missing: string[] = Array.isArray(result.tracks) ? [] : ["the tracks"];
    const rms = new Map<string, number | null>();
    this.curves = [];
    const blocks: HTMLElement[] = [];
    tracks.forEach((t, i) => {
      const id = String(t.trackId ?? "");
      const name = nameOf(id);
      if (typeof t.error === "string") {
        blocks.push(h("div", { class: "spectrum-track", "data-testid": "spectrum-track" }, h("b", {}, name), " ", t.error));
        return;
      }
      const f = new FieldReader(t);
      rms.set(id, f.num("rmsDb", `${name}'s RMS`));
      const third = Array.isArray(t.thirdOctave) ? t.thirdOctave.map(readObject).filter((x): x is Obj => !!x) : [];
      if (!Array.isArray(t.thirdOctave)) f.missing.push(`${name}'s third-octave levels`);
      const colour = curveColours[i % curveColours.length];
      this.curves.push({ name, colour, points: third.map((p) => ({ hz: num(p.centerHz) ?? NaN, db: num(p.levelDb) ?? NaN })).filter((p) => p.hz > 0 && Number.isFinite(p.db)) });
      const bands = Array.isArray(t.bands) ? t.bands.map(readObject).filter((x): x is Obj => !!x) : [];
      if (!Array.isArray(t.bands)) f.missing.push(`${name}'s bands`);
      const stereo = readObject(t.stereo) ?? {};
      const tail = readObject(t.tail) ?? {};
      const peaks = Array.isArray(t.peaks) ? t.peaks.map(readObject).filter((x): x is Obj => !!x) : [];
      blocks.push(h("div", { class: "spectrum-track", "data-testid": "spectrum-track", "data-track-id": id },
        h("b", { style: `color:${colour}` }, name),
        h("div", { class: "spectrum-figures" },
          h("span", {}, "RMS " + fmtDb(rms.get(id) ?? null, "dBFS")),
          h("span", {}, "Peak " + fmtDb(f.num("samplePeakDb", `${name}'s peak`), "dBFS")),
          h("span", {}, "Crest " + fmtDb(f.num("crestDb", `${name}'s crest`))),
          h("span", {}, "DC offset " + fmtDb(f.num("dcOffsetDb", `${name}'s DC offset`))),
          h("span", {}, "Centroid " + fmtHz(num(t.centroidHz))),
          h("span", {}, "Flatness " + (num(t.flatness) === null ? "—" : (num(t.flatness) as number).toFixed(3))),
          h("span", {}, "Top end " + fmtHz(num(t.topEndHz))),
          h("span", {}, "Stereo correlation " + (num(stereo.correlation) === null ? "—" : (num(stereo.correlation) as number).toFixed(2)) + ", low end " + (num(stereo.lowEndCorrelation) === null ? "—" : (num(stereo.lowEndCorrelation) as number).toFixed(2))),
          h("span", {}, "Tail: last loud at " + (num(tail.lastLoudSeconds) === null ? "—" : (num(tail.lastLoudSeconds) as number).toFixed(2) + " s") + ", to −60 dB in " + (num(tail.toMinus60Seconds) === null ? "—" : (num(tail.toMinus60Seconds) as number).toFixed(2) + " s"))),
        h("table", { class: "spectrum-bands", "data-testid": "spectrum-bands" },
          h("tr", {}, ...bands.map((b) => h("th", {}, String(b.band ?? "")))),
          h("tr", {}, ...bands.map((b) => h("td", {}, fmtDb(num(b.levelDb)))))),
        h("p", { class: "spectrum-peaks" }, peaks.length ? "Resonances: " + peaks.map((p) => `${fmtHz(num(p.frequencyHz))} (+${(num(p.prominenceDb) ?? 0).toFixed(1)} dB)`).join(", ") : "No resonant peaks.")));
      missing.push(...f.missing);
    });
    const pairs = Array.isArray(result.masking) ? result.masking.map(readObject).filter((x): x is Obj => !!x) : [];
    this.masking.replaceChildren(...pairs.map((p) => h("li", { "data-testid": "masking-pair" }, maskingSentence(p, nameOf, (id) => rms.get(id) ?? null))));
    this.details.replaceChildren(...blocks);
    this.legend.replaceChildren(...this.curves.map((c) =>
      h("li", { class: "spectrum-legend-entry", "data-testid": "spectrum-legend-entry", "data-colour": c.colour },
        h("span", { class: "spectrum-swatch", style: `background:${c.colour}`, "aria-hidden": "true" }), c.name)));
    this.drawCurves();
    setText(this.status, missing.length ? `Measured. The result did not include ${missing.join(", ")}.` : "Measured.");
  }

  private drawCurves(): void {
    const c = this.canvas.getContext("2d");
    if (!c) return;
    const { width, height } = this.canvas;
    c.clearRect(0, 0, width, height);
    c.fillStyle = "#181b20";
    c.fillRect(0, 0, width, height);
    const lo = Math.log10(20);
    const hi = Math.log10(20000);
    const x = (hz: number) => ((Math.log10(hz) - lo) / (hi - lo)) * width;
    const y = (db: number) => Math.max(0, Math.min(height, (-db / 100) * height));
    c.strokeStyle = "#2c323b";
    for (const hz of [50, 100, 200, 500, 1000, 2000, 5000, 10000]) {
      c.beginPath();
      c.moveTo(x(hz), 0);
      c.lineTo(x(hz), height);
      c.stroke();
    }
    this.curves.forEach((curve) => {
      c.strokeStyle = curve.colour;
      c.lineWidth = 2;
      c.beginPath();
      curve.points.forEach((p, j) => (j ? c.lineTo(x(p.hz), y(p.db)) : c.moveTo(x(p.hz), y(p.db))));
      c.stroke();
    });
  }
}
