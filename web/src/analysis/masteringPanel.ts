// Mastering analysis of a file (a saved bounce, checked against the digest
// it was saved with, or any chosen audio file) and of a short listening
// capture of one track, which can be played before it is analysed.
import type { BridgeClient } from "../bridge/client";
import type { Track } from "../state/model";
import type { Store } from "../state/store";
import { h, setText } from "../ui/dom";
import { callChecked, failureSentence, FieldReader } from "./failures";
import { masteringFigures } from "./loudnessPanel";
import { rangeMissingText, rangeOf, rangeSelect, ticksToSeconds, type RangeChoice } from "./ranges";

const mostCaptureSeconds = 30;

export class MasteringPanel {
  readonly el: HTMLElement;
  private readonly status: HTMLElement;
  private readonly figures: HTMLElement;
  private readonly fileLabel: HTMLElement;
  private readonly captureTrack: HTMLSelectElement;
  private readonly captureRange: HTMLSelectElement;
  private readonly captureActions: HTMLElement;
  private readonly lufsTarget: HTMLInputElement;
  private readonly peakTarget: HTMLInputElement;
  private last: Record<string, unknown> | null = null;

  constructor(private readonly bridge: BridgeClient, private readonly store: Store) {
    this.status = h("p", { class: "analysis-status", "data-testid": "mastering-status" });
    this.figures = h("div", { class: "mastering-figures", "data-testid": "mastering-figures" });
    this.fileLabel = h("span", { class: "mastering-file", "data-testid": "mastering-file" });
    this.captureTrack = h("select", { "data-testid": "capture-track" });
    this.captureRange = rangeSelect("capture-range", "selection");
    this.captureActions = h("span", { class: "capture-actions" });
    this.lufsTarget = h("input", { type: "number", step: "0.5", value: -14, "data-testid": "mastering-target-lufs" });
    this.peakTarget = h("input", { type: "number", step: "0.1", value: -1, "data-testid": "mastering-target-peak" });
    for (const t of [this.lufsTarget, this.peakTarget]) t.addEventListener("change", () => this.show());
    this.el = h("section", { class: "analysis-tab mastering-panel", "data-testid": "mastering-panel" },
      h("div", { class: "analysis-controls" },
        h("button", { class: "btn", type: "button", "data-testid": "mastering-choose", onclick: () => void this.chooseAndAnalyse() }, "Analyse a file…"),
        h("label", {}, "Target loudness (LUFS)", this.lufsTarget),
        h("label", {}, "True peak ceiling (dBTP)", this.peakTarget)),
      h("div", { class: "analysis-controls" },
        h("label", {}, "Capture track", this.captureTrack),
        h("label", {}, "Range (at most 30 s)", this.captureRange),
        h("button", { class: "btn", type: "button", "data-testid": "capture-start", onclick: () => void this.capture() }, "Capture"),
        this.captureActions),
      this.fileLabel, this.status, this.figures);
    let filledFrom: Track[] | null = null;
    const fill = () => {
      const tracks = store.get().tracks;
      // The same list (a store change elsewhere), or one with the same ids and
      // names (a fader moved), gives the same choices.
      const before = filledFrom;
      if (tracks === before) return;
      filledFrom = tracks;
      if (before && before.length === tracks.length && tracks.every((t, i) => t.id === before[i].id && t.name === before[i].name && t.type === before[i].type)) return;
      const keep = this.captureTrack.value;
      this.captureTrack.replaceChildren(...tracks.map((t) => h("option", { value: t.id }, t.type === "master" ? "Master" : t.name)));
      if (keep) this.captureTrack.value = keep;
    };
    store.subscribe(fill);
    fill();
  }

  async analyse(filePath: string, expectedSha256 = ""): Promise<void> {
    setText(this.fileLabel, filePath);
    setText(this.status, "Analysing…");
    this.figures.replaceChildren();
    try {
      this.last = await callChecked(this.bridge, "audio.analyzeFile", { filePath, expectedSha256 });
      this.show();
    } catch (e) {
      this.last = null;
      setText(this.status, failureSentence(e));
    }
  }

  private show(): void {
    const m = this.last;
    if (!m) return;
    const f = new FieldReader(m);
    const duration = f.num("durationSeconds");
    const rate = f.num("sampleRate");
    const channels = f.num("channels");
    const depth = f.num("bitDepth");
    const clipped = f.num("clippedSampleCount");
    this.figures.replaceChildren(
      ...masteringFigures(m, Number(this.lufsTarget.value), Number(this.peakTarget.value)),
      h("span", {}, [duration !== null ? `${duration.toFixed(2)} s` : "", rate !== null ? `${rate} Hz` : "", channels !== null ? `${channels} ch` : "", depth !== null ? `${depth}-bit` : ""].filter(Boolean).join(", ")),
      h("span", {}, "Clipped samples " + (clipped === null ? "—" : String(clipped))),
      h("small", { "data-testid": "mastering-sha" }, typeof m.sha256 === "string" ? "SHA-256 " + m.sha256 : ""),
    );
    setText(this.status, typeof m.method === "string" ? m.method : "Analysed.");
  }

  private async chooseAndAnalyse(): Promise<void> {
    const r = await this.bridge.call<{ files?: { path?: unknown }[] }>("fs.chooseAudioFiles", { startPath: "" }).catch(() => null);
    const path = r && Array.isArray(r.files) && typeof r.files[0]?.path === "string" ? (r.files[0].path as string) : "";
    if (path) await this.analyse(path);
  }

  private async capture(): Promise<void> {
    const choice = this.captureRange.value as RangeChoice;
    const range = rangeOf(choice, this.store);
    if (!range || range.endTicks <= range.startTicks) return setText(this.status, choice === "session" ? "Choose the loop or a selection of at most 30 seconds." : rangeMissingText(choice));
    const seconds = ticksToSeconds(this.store, range.endTicks - range.startTicks);
    if (seconds > mostCaptureSeconds) return setText(this.status, `A capture is at most ${mostCaptureSeconds} seconds; this range is ${seconds.toFixed(1)} s.`);
    setText(this.status, "Capturing…");
    this.captureActions.replaceChildren();
    try {
      const r = await callChecked(this.bridge, "audio.captureListening", { trackId: this.captureTrack.value, startTicks: range.startTicks, endTicks: range.endTicks });
      const filePath = typeof r.filePath === "string" ? r.filePath : "";
      if (!filePath) return setText(this.status, "The capture did not name its file.");
      const sha = typeof r.sha256 === "string" ? r.sha256 : "";
      setText(this.status, "Captured.");
      this.captureActions.append(
        h("button", { class: "btn", type: "button", "data-testid": "capture-play", onclick: () => void this.bridge.call("preview.play", { filePath, startSec: 0 }).catch((e) => setText(this.status, failureSentence(e))) }, "Play"),
        h("button", { class: "btn", type: "button", "data-testid": "capture-analyse", onclick: () => void this.analyse(filePath, sha) }, "Analyse"),
      );
    } catch (e) {
      setText(this.status, failureSentence(e));
    }
  }
}
