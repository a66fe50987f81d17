// The live graphs of a built-in plug-in's window, fed by "insertTelemetry"
// while the window is visible: in and out meters, gain reduction, the
// spectrum (or handed to a face that draws it), the imager's correlation.
// Frames of another insert or of the wrong length are ignored.
import type { BridgeClient } from "../../bridge/client";
import { fitCanvas, h, setText } from "../../ui/dom";

export const spectrumBins = 96;

export function telemetryKinds(pluginType: string): string[] {
  if (["COMPRESSOR", "LIMITER", "GATE", "EXPANDER", "DE_ESSER"].includes(pluginType)) return ["gainReduction", "levels"];
  if (pluginType === "EQ") return ["spectrum", "levels"];
  if (pluginType === "STEREO_IMAGER" || pluginType === "STEREO_SPREADER") return ["stereo", "levels"];
  return ["levels"];
}

// Level in dB (hundredths) as a share of the meter's height, -60..+6 dB.
function meterShare(db100: number): number {
  const db = db100 / 100;
  return Math.max(0, Math.min(1, (db + 60) / 66));
}

export interface TelemetryListeners {
  // The spectrum's bins (tenths of a dB), for a face that draws them itself.
  spectrum?(bins: number[]): void;
}

export class TelemetryView {
  readonly el: HTMLElement;
  private readonly inMeter = h("div", { class: "tele-meter-fill" });
  private readonly outMeter = h("div", { class: "tele-meter-fill" });
  private readonly grFill = h("div", { class: "tele-gr-fill" });
  private readonly grMeter: HTMLElement;
  private readonly grReadout = h("span", { class: "tele-readout", "data-testid": "gr-readout" });
  private readonly graph = h("canvas", { class: "tele-graph", "data-testid": "telemetry-graph" });
  private readonly correlation = h("span", { class: "tele-readout", "data-testid": "correlation" });
  private subscriptionId = "";
  private spectrum: number[] | null = null;
  private wanted = false;
  private frames = 0;

  constructor(private readonly bridge: BridgeClient, private readonly insertId: string, private readonly kinds: string[], private readonly listeners: TelemetryListeners) {
    this.grMeter = h("div", { class: "tele-gr", "data-testid": "gr-meter", "data-db": "0", title: "Gain reduction" }, this.grFill);
    const meters = h(
      "div",
      { class: "tele-meters" },
      h("div", { class: "tele-meter", "data-testid": "meter-in", title: "Input" }, this.inMeter),
      h("div", { class: "tele-meter", "data-testid": "meter-out", title: "Output" }, this.outMeter),
    );
    this.el = h("div", { class: "telemetry", "data-testid": "telemetry" }, meters);
    if (kinds.includes("gainReduction")) this.el.append(this.grMeter, this.grReadout);
    if (kinds.includes("stereo")) this.el.append(this.correlation);
    if (kinds.includes("spectrum") && !listeners.spectrum) this.el.append(this.graph);
    bridge.on<Record<string, unknown>>("insertTelemetry", (d) => this.take(d));
    document.addEventListener("visibilitychange", () => this.follow());
    window.addEventListener("pagehide", () => this.stop());
  }

  // Subscribes while the window is visible; a reloaded window subscribes again.
  start(): void {
    this.wanted = true;
    this.follow();
  }

  redraw(): void {
    this.drawGraph();
  }

  private follow(): void {
    if (this.wanted && document.visibilityState !== "hidden") void this.subscribe();
    else this.stop();
  }

  private async subscribe(): Promise<void> {
    if (this.subscriptionId) return;
    this.subscriptionId = "pending";
    try {
      const r = await this.bridge.call<Record<string, unknown>>("inserts.subscribeTelemetry", { insertId: this.insertId, kinds: this.kinds });
      this.subscriptionId = r && typeof r.subscriptionId === "string" ? r.subscriptionId : "";
    } catch {
      this.subscriptionId = "";
    }
  }

  private stop(): void {
    const id = this.subscriptionId;
    this.subscriptionId = "";
    if (id && id !== "pending") this.bridge.call("inserts.unsubscribeTelemetry", { subscriptionId: id }).catch(() => undefined);
  }

  private take(d: Record<string, unknown>): void {
    if (!d || typeof d !== "object" || String(d.insertId ?? "") !== this.insertId) return;
    if (this.subscriptionId && this.subscriptionId !== "pending" && d.subscriptionId !== this.subscriptionId) return;
    this.frames++;
    const levels = d.levels as Record<string, unknown> | undefined;
    if (levels && typeof levels === "object") {
      if (typeof levels.inputDb100 === "number") this.inMeter.style.height = `${meterShare(levels.inputDb100) * 100}%`;
      if (typeof levels.outputDb100 === "number") this.outMeter.style.height = `${meterShare(levels.outputDb100) * 100}%`;
    }
    if (typeof d.gainReductionDb100 === "number" && Number.isFinite(d.gainReductionDb100)) {
      const db = Math.min(0, d.gainReductionDb100 / 100);
      this.grMeter.dataset.db = db.toFixed(1);
      this.grFill.style.width = `${Math.min(1, -db / 24) * 100}%`;
      setText(this.grReadout, `${db.toFixed(1)} dB`);
    }
    const spectrum = d.spectrumDb10;
    if (Array.isArray(spectrum)) {
      if (spectrum.length === spectrumBins && spectrum.every((x) => typeof x === "number" && Number.isFinite(x))) {
        this.spectrum = spectrum as number[];
        if (this.listeners.spectrum) this.listeners.spectrum(this.spectrum);
        else this.drawGraph();
      }
    }
    const stereo = d.stereo as Record<string, unknown> | undefined;
    if (stereo && typeof stereo === "object" && typeof stereo.correlation1e4 === "number") setText(this.correlation, `Correlation ${(stereo.correlation1e4 / 1e4).toFixed(2)}`);
  }

  private drawGraph(): void {
    if (!this.graph.isConnected) return;
    const w = 320;
    const hgt = 140;
    const ctx = fitCanvas(this.graph, w, hgt);
    if (!ctx) return;
    ctx.clearRect(0, 0, w, hgt);
    ctx.fillStyle = "#15181d";
    ctx.fillRect(0, 0, w, hgt);
    if (this.spectrum) {
      ctx.fillStyle = "#2b4a5e";
      const bw = w / spectrumBins;
      this.spectrum.forEach((v, i) => {
        const share = Math.max(0, Math.min(1, (v / 10 + 90) / 90));
        ctx.fillRect(i * bw, hgt - share * hgt, Math.max(1, bw - 1), share * hgt);
      });
    }
  }
}
