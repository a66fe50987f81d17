// Loudness of tracks and the master over a range: a measurement render with
// its progress, per-track level graphs under the timeline (a click seeks),
// the figures of each track, and the master's mastering figures against the
// targets the user picks. Measurements cannot be stopped once started; the
// panel says so and the rest of the page keeps working.
import type { BridgeClient } from "../bridge/client";
import type { Store } from "../state/store";
import { barTicks, ticksPerBeat } from "../state/model";
import type { Timeline } from "../ui/timeline";
import { h, setText } from "../ui/dom";
import { callChecked, failureSentence, FieldReader, fmtDb, newToken, readObject } from "./failures";
import { LoudnessGraphs, type TrackLevels } from "./loudnessGraphs";
import { rangeMissingText, rangeOf, rangeSelect, secondsToTicks, ticksToSeconds, type RangeChoice } from "./ranges";
import { trackPicker, type TrackPicker } from "./trackPicker";

export const masterId = "999";

export class LoudnessPanel {
  readonly el: HTMLElement;
  readonly graphs = new LoudnessGraphs();
  readonly canvas: HTMLCanvasElement;
  private readonly bar: HTMLProgressElement;
  private readonly status: HTMLElement;
  private readonly figures: HTMLElement;
  private readonly picker: TrackPicker;
  private readonly range: HTMLSelectElement;
  private readonly interval: HTMLInputElement;
  private readonly lufsTarget: HTMLInputElement;
  private readonly peakTarget: HTMLInputElement;
  private token = "";
  private running = false;
  private lastMastering: Record<string, unknown> | null = null;
  private drawQueued = false;
  firstRow = 0;

  constructor(private readonly bridge: BridgeClient, private readonly store: Store, private readonly timeline: Timeline) {
    this.picker = trackPicker(store, "loudness", { includeMaster: true });
    this.range = rangeSelect("loudness-range");
    this.interval = h("input", { type: "number", min: 10, max: 60000, step: 10, value: 100, "data-testid": "loudness-interval" });
    this.lufsTarget = h("input", { type: "number", step: "0.5", value: -14, "data-testid": "loudness-target-lufs" });
    this.peakTarget = h("input", { type: "number", step: "0.1", value: -1, "data-testid": "loudness-target-peak" });
    this.bar = h("progress", { max: 1, value: 0, hidden: true, "data-testid": "loudness-progress" });
    this.status = h("p", { class: "analysis-status", "data-testid": "loudness-status" });
    this.figures = h("div", { class: "loudness-figures", "data-testid": "loudness-figures" });
    this.canvas = h("canvas", { class: "loudness-graphs", height: 132, "data-testid": "loudness-graphs" });
    const measure = h("button", { class: "btn primary", type: "button", "data-testid": "loudness-measure", onclick: () => void this.measure() }, "Measure");
    for (const t of [this.lufsTarget, this.peakTarget]) t.addEventListener("change", () => this.showMastering());
    this.canvas.addEventListener("click", (e) => {
      const rect = this.canvas.getBoundingClientRect();
      const seconds = this.mapping().secondsOfX(e.clientX - rect.left);
      if (seconds >= 0) void this.bridge.call("transport.seek", { ticks: Math.round(secondsToTicks(this.store, seconds)) }).catch(() => undefined);
    });
    this.canvas.addEventListener("wheel", (e) => {
      if (this.graphs.count() <= 3) return;
      e.preventDefault();
      this.firstRow = Math.max(0, Math.min(this.graphs.count() - 1, this.firstRow + Math.sign(e.deltaY)));
      this.requestDraw();
    });
    this.el = h("section", { class: "analysis-tab loudness-panel", "data-testid": "loudness-panel" },
      h("div", { class: "analysis-controls" }, this.picker.el,
        h("label", {}, "Range", this.range),
        h("label", {}, "Interval (ms)", this.interval),
        h("label", {}, "Target loudness (LUFS)", this.lufsTarget),
        h("label", {}, "True peak ceiling (dBTP)", this.peakTarget),
        measure),
      this.bar, this.status, this.canvas, this.figures);
    bridge.on<Record<string, unknown>>("loudnessProgress", (d) => this.onProgress(d));
    // The graphs follow the timeline's zoom and scroll: its every redraw asks for one of theirs.
    timeline.laneLayers.push(() => this.requestDraw());
  }

  mapping(): { xOfSeconds(s: number): number; secondsOfX(x: number): number } {
    const lanes = this.timeline.lanesCanvas.getBoundingClientRect();
    const mine = this.canvas.getBoundingClientRect();
    const offset = lanes.left - mine.left;
    return {
      xOfSeconds: (s) => this.timeline.ticksToX(secondsToTicks(this.store, s)) + offset,
      // Not clamped at the session's start like the timeline's own inverse, so that it stays linear.
      secondsOfX: (x) => ticksToSeconds(this.store, this.timeline.scrollTicks + ((x - offset) / this.timeline.pixelsPerBeat) * ticksPerBeat),
    };
  }

  requestDraw(): void {
    // Asked on every timeline redraw: a hidden drawer is told without a layout pass.
    if (this.drawQueued || !this.el.isConnected || this.el.closest("[hidden]")) return;
    this.drawQueued = true;
    requestAnimationFrame(() => {
      this.drawQueued = false;
      this.draw();
    });
  }

  // The graphs on the arrangement's own time scale: levels only under the
  // lanes (same start, same pixels per second), with the ruler's bar lines
  // and numbers, so that a level is read at the bar the lanes show it in.
  draw(): void {
    const width = Math.max(1, Math.floor(this.canvas.clientWidth));
    if (this.canvas.width !== width) this.canvas.width = width;
    const c = this.canvas.getContext("2d");
    if (!c) return;
    const lanes = this.timeline.lanesCanvas.getBoundingClientRect();
    const mine = this.canvas.getBoundingClientRect();
    const shown = lanes.width > 0;
    const fromX = shown ? Math.max(0, lanes.left - mine.left) : 0;
    const toX = shown ? Math.min(width, lanes.right - mine.left) : width;
    this.graphs.draw(c, width, this.canvas.height, this.mapping(), this.firstRow, fromX, toX);
    this.drawBars(c, fromX, toX);
  }

  private drawBars(c: CanvasRenderingContext2D, fromX: number, toX: number): void {
    const sig = this.store.get().transport.timeSignature;
    const bar = barTicks(sig);
    const tl = this.timeline;
    const offset = this.mapping().xOfSeconds(ticksToSeconds(this.store, tl.scrollTicks));
    const barPx = (bar / ticksPerBeat) * tl.pixelsPerBeat;
    if (!(barPx > 0)) return;
    // Numbered as often as the ruler numbers them.
    const labelEvery = Math.max(1, Math.ceil(48 / Math.max(1, barPx)));
    const height = this.canvas.height;
    const lines = new Path2D();
    c.fillStyle = "#9aa1ad";
    c.font = "10px sans-serif";
    c.textBaseline = "bottom";
    for (let b = Math.floor(tl.scrollTicks / bar); ; b++) {
      const x = Math.round(offset + ((b * bar - tl.scrollTicks) / ticksPerBeat) * tl.pixelsPerBeat) + 0.5;
      if (x >= toX) break;
      if (x < fromX) continue;
      lines.moveTo(x, 0);
      lines.lineTo(x, height);
      if (b % labelEvery === 0) c.fillText(String(b + 1), x + 3, height - 1);
    }
    c.strokeStyle = "rgba(120, 128, 140, 0.45)";
    c.stroke(lines);
    c.textBaseline = "alphabetic";
  }

  async measure(): Promise<void> {
    if (this.running) {
      setText(this.status, "A loudness measurement is already running.");
      return;
    }
    const trackIds = this.picker.chosen();
    if (!trackIds.length) return setText(this.status, "Choose at least one track to measure.");
    const choice = this.range.value as RangeChoice;
    const range = rangeOf(choice, this.store);
    if (!range) return setText(this.status, rangeMissingText(choice));
    const intervalMs = Math.max(10, Math.min(60000, Number(this.interval.value) || 100));
    this.token = newToken("loudness");
    this.running = true;
    this.bar.hidden = false;
    this.bar.value = 0;
    setText(this.status, "Measuring… A measurement cannot be stopped once it has started; you can keep working meanwhile.");
    try {
      const r = await callChecked(this.bridge, "metering.measureTrackLoudness", { trackIds, startTicks: range.startTicks, endTicks: range.endTicks, intervalMs, progressToken: this.token });
      this.take(r);
    } catch (e) {
      setText(this.status, failureSentence(e));
    } finally {
      this.running = false;
      this.token = "";
      this.bar.hidden = true;
    }
  }

  private onProgress(d: Record<string, unknown> | null): void {
    if (!this.running || !d || typeof d !== "object" || d.token !== this.token) return;
    const f = d.fraction;
    if (typeof f !== "number" || !Number.isFinite(f)) return;
    this.bar.value = Math.max(0, Math.min(1, f));
    const total = typeof d.totalSeconds === "number" && Number.isFinite(d.totalSeconds) ? ` of ${d.totalSeconds.toFixed(1)} s` : "";
    setText(this.status, `Measuring ${Math.round(this.bar.value * 100)} %${total}… A measurement cannot be stopped once it has started.`);
  }

  // Draws what the result has and says what it lacks.
  take(result: Record<string, unknown>): void {
    const top = new FieldReader(result);
    const startSeconds = top.num("startSeconds", "the start") ?? 0;
    const intervalMs = top.num("intervalMs", "the interval") ?? 100;
    const entries = Array.isArray(result.tracks) ? result.tracks.map(readObject).filter((x): x is Record<string, unknown> => !!x) : [];
    if (!Array.isArray(result.tracks)) top.missing.push("the tracks");
    const names = new Map(this.store.get().tracks.map((t) => [t.id, t.name]));
    const levels: TrackLevels[] = [];
    const rows: HTMLElement[] = [];
    const missing = [...top.missing];
    this.lastMastering = null;
    for (const entry of entries) {
      const id = String(entry.trackId ?? "");
      const name = id === masterId ? "Master" : names.get(id) ?? `Track ${id}`;
      if (typeof entry.error === "string") {
        rows.push(h("div", { class: "loudness-row", "data-testid": "loudness-row", "data-track-id": id }, h("b", {}, name), " ", entry.error));
        continue;
      }
      const f = new FieldReader(entry);
      const rms = f.numbers("rmsDb", `${name}'s RMS levels`);
      const peak = f.numbers("peakDb", `${name}'s peak levels`);
      const integrated = f.num("integratedRmsDb", `${name}'s integrated RMS`);
      const maxPeak = f.num("maxPeakDb", `${name}'s maximum peak`);
      const clipped = f.num("clippedSampleCount", `${name}'s clipped samples`);
      missing.push(...f.missing);
      const n = Math.min(rms.length, peak.length) || Math.max(rms.length, peak.length);
      levels.push({ trackId: id, name, rmsDb: Float32Array.from({ length: n }, (_, i) => rms[i] ?? NaN), peakDb: Float32Array.from({ length: n }, (_, i) => peak[i] ?? NaN) });
      rows.push(h("div", { class: "loudness-row", "data-testid": "loudness-row", "data-track-id": id },
        h("b", {}, name),
        h("span", {}, "Integrated RMS " + fmtDb(integrated, "dBFS")),
        h("span", {}, "Maximum peak " + fmtDb(maxPeak, "dBFS")),
        h("span", {}, "Clipped samples " + (clipped === null ? "—" : String(clipped)))));
      if (id === masterId && entry.mastering !== undefined) this.lastMastering = readObject(entry.mastering) ?? { error: String(entry.mastering) };
    }
    this.graphs.set(levels, startSeconds, intervalMs);
    this.firstRow = 0;
    this.canvas.height = Math.max(44, Math.min(3, levels.length) * this.graphs.rowHeight);
    const mastering = h("div", { class: "mastering-figures", "data-testid": "loudness-mastering" });
    this.figures.replaceChildren(...rows, mastering);
    this.showMastering();
    setText(this.status, missing.length ? `Measured. The result did not include ${missing.join(", ")}.` : "Measured.");
    this.requestDraw();
    requestAnimationFrame(() => this.draw());
  }

  private showMastering(): void {
    const el = this.figures.querySelector<HTMLElement>('[data-testid="loudness-mastering"]');
    if (!el) return;
    el.replaceChildren();
    const m = this.lastMastering;
    if (!m) return;
    if (m.error !== undefined) {
      el.append(h("p", {}, "Mix analysis: " + failureSentence(m)));
      return;
    }
    el.append(...masteringFigures(m, Number(this.lufsTarget.value), Number(this.peakTarget.value)));
  }
}

// The mastering figures of a mix against a loudness target and a true-peak ceiling.
export function masteringFigures(m: Record<string, unknown>, lufsTarget: number, peakCeiling: number): HTMLElement[] {
  const f = new FieldReader(m);
  const lufs = f.num("integratedLufs", "the integrated loudness");
  const tp = f.num("truePeakDbtp", "the true peak");
  const sp = f.num("samplePeakDbfs", "the sample peak");
  const rms = f.num("rmsDbfs", "the RMS level");
  const out: HTMLElement[] = [];
  let lufsNote = "";
  if (lufs !== null && Number.isFinite(lufsTarget)) {
    const d = lufs - lufsTarget;
    lufsNote = Math.abs(d) < 0.05 ? " (on target)" : ` (${Math.abs(d).toFixed(1)} LU ${d < 0 ? "below" : "above"} ${lufsTarget} LUFS)`;
  }
  let tpNote = "";
  if (tp !== null && Number.isFinite(peakCeiling)) tpNote = tp > peakCeiling ? ` (above the ${peakCeiling} dBTP ceiling)` : ` (within ${peakCeiling} dBTP)`;
  out.push(h("span", { "data-testid": "mastering-lufs" }, "Integrated loudness " + (lufs === null ? "— (silent)" : `${lufs.toFixed(1)} LUFS`) + lufsNote));
  out.push(h("span", { "data-testid": "mastering-true-peak" }, "True peak " + (tp === null ? "—" : `${tp.toFixed(1)} dBTP`) + tpNote));
  out.push(h("span", {}, "Sample peak " + fmtDb(sp, "dBFS")));
  out.push(h("span", {}, "RMS " + fmtDb(rms, "dBFS")));
  if (f.missing.length) out.push(h("span", { class: "missing" }, f.missingText()));
  return out;
}
