// The bounce dialog (File menu, Ctrl+B): the mix, stems or one track's range
// rendered to WAV, a progress view fed by the engine's pushes with Cancel,
// then the save dialog for the render and what became of it.
import { BridgeError, type BridgeClient } from "../bridge/client";
import { callChecked, failureSentence, readObject } from "../analysis/failures";
import { rangeMissingText, rangeOf, rangeSelect, type RangeChoice } from "../analysis/ranges";
import type { Store } from "../state/store";
import { h, setText } from "../ui/dom";
import { shortcutFor } from "../shell/shortcuts";
import { drawPeaks, wavPeaks } from "./wavPeaks";
import { resourceUrl } from "../regions/waveforms";
import type { RenderSaver, SaveOutcome } from "./renderSaver";

export type BounceKind = "mix" | "stems" | "track";

export interface BounceSettings {
  kind: BounceKind;
  range: RangeChoice;
  sampleRate: number;
  bitDepth: number;
  normalize: boolean;
  tailSeconds: number;
  trackIds: string[]; // stems: the chosen tracks ([] = every audio track); track: the one track
  includeTrackEffects: boolean;
  includeMasterEffects: boolean;
  bakeInAuxSends: boolean;
}

interface Running {
  kind: BounceKind;
  cancelling: boolean;
}

const rates = [44100, 48000, 88200, 96000];
const depths = [16, 24, 32];

function finiteNumber(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

export class BounceDialog {
  readonly el: HTMLElement;
  private readonly form: HTMLElement;
  private readonly progressView: HTMLElement;
  private readonly resultView: HTMLElement;
  private readonly bar: HTMLProgressElement;
  private readonly progressText: HTMLElement;
  private readonly errorText: HTMLElement;
  private readonly cancelButton: HTMLButtonElement;
  private running: Running | null = null;
  // The replace question's answer while it is asked; closing the dialog answers no.
  private answerQuestion: ((replace: boolean) => void) | null = null;
  private readonly inputs: Record<string, HTMLInputElement | HTMLSelectElement> = {};
  private readonly trackBox: HTMLElement;
  private readonly dialogBox: HTMLElement;
  // The saved file, for the mastering analysis.
  onAnalyse: (path: string, sha256: string) => void = () => undefined;
  // Where the session's last region ends, in ticks (0 when it has none).
  sessionEndTicks: () => number = () => 0;
  // Whether a MIDI track has an instrument to play it: one without renders silence, and is no stem.
  hasInstrument: (trackId: string) => boolean = () => true;

  constructor(private readonly bridge: BridgeClient, private readonly store: Store, private readonly saver: RenderSaver) {
    const select = (key: string, options: [string, string][], value: string) => {
      const s = h("select", { name: key, "data-testid": "bounce-" + key });
      for (const [v, label] of options) s.append(h("option", { value: v }, label));
      s.value = value;
      this.inputs[key] = s;
      return s;
    };
    const check = (key: string, checked: boolean) => {
      const i = h("input", { type: "checkbox", name: key, "data-testid": "bounce-" + key });
      i.checked = checked;
      this.inputs[key] = i;
      return i;
    };
    // A check box sits right beside its words.
    const checkLabel = (key: string, checked: boolean, text: string) => h("label", { class: "check-label" }, check(key, checked), text);
    const range = rangeSelect("bounce-range");
    this.inputs.range = range;
    const tail = h("input", { type: "number", name: "tail", min: 0, max: 60, step: "0.5", value: "5", "data-testid": "bounce-tail" });
    this.inputs.tail = tail;
    this.trackBox = h("div", { class: "bounce-tracks", "data-testid": "bounce-tracks" });
    // A track's range keeps the engine's own tail.
    const tailLabel = h("label", {}, "Tail (seconds)", tail);
    const kind = select("kind", [["mix", "Mix"], ["stems", "Stems"], ["track", "One track's range"]], "mix");
    // The stems' and a track's range's choices: both send the effects.
    const auxLabel = checkLabel("auxSends", false, "Aux sends");
    const stemOptions = h("fieldset", { class: "bounce-stem-options", "data-testid": "bounce-stem-options" },
      h("legend", {}, "Render with"),
      checkLabel("trackEffects", true, "Track effects"),
      checkLabel("masterEffects", true, "Master effects"),
      auxLabel);
    this.errorText = h("p", { class: "bounce-error", role: "alert", "data-testid": "bounce-error", hidden: true });
    const start = h("button", { class: "btn primary", type: "submit", "data-testid": "bounce-start" }, "Bounce");
    this.form = h("form", { class: "bounce-form" },
      h("label", {}, "What", kind),
      this.trackBox,
      h("label", {}, "Range", range),
      h("label", {}, "Format", h("span", { "data-testid": "bounce-format" }, "WAV")),
      h("label", {}, "Sample rate", select("sampleRate", rates.map((r) => [String(r), (r / 1000).toString() + " kHz"]), "44100")),
      h("label", {}, "Bit depth", select("bitDepth", depths.map((d) => [String(d), d === 32 ? "32-bit float" : `${d}-bit`]), "24")),
      checkLabel("normalize", false, "Normalise"),
      tailLabel,
      stemOptions,
      this.errorText,
      h("div", { class: "modal-buttons" }, h("button", { class: "btn", type: "button", "data-testid": "bounce-close", onclick: () => this.close() }, "Close"), start));
    this.form.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.start();
    });
    // Each kind's choices take the same room, the unused ones kept in place
    // unseen: the dialog keeps its size and the Bounce button its place, so a
    // second click where it was never lands on another choice.
    const syncKind = () => {
      stemOptions.classList.toggle("unused", kind.value === "mix");
      auxLabel.classList.toggle("unused", kind.value !== "stems");
      tailLabel.classList.toggle("unused", kind.value === "track");
      this.fillTracks(kind.value as BounceKind);
    };
    kind.addEventListener("change", syncKind);

    this.bar = h("progress", { max: 1, value: 0, "data-testid": "bounce-progress" });
    this.progressText = h("p", { "data-testid": "bounce-progress-text" }, "Starting…");
    this.cancelButton = h("button", { class: "btn", type: "button", "data-testid": "bounce-cancel", onclick: () => void this.cancel() }, "Cancel");
    this.progressView = h("div", { class: "bounce-progress-view", hidden: true }, this.progressText, this.bar, h("div", { class: "modal-buttons" }, this.cancelButton));
    this.resultView = h("div", { class: "bounce-result", "data-testid": "bounce-result", hidden: true });
    this.dialogBox = h("div", { class: "modal bounce-modal", role: "dialog", "aria-modal": "true", "aria-label": "Bounce", tabindex: -1 }, h("h2", {}, "Bounce to WAV"), this.form, this.progressView, this.resultView);
    this.el = h("div", { class: "modal-backdrop bounce-dialog", hidden: true, "data-testid": "bounce-dialog" }, this.dialogBox);
    // Its keys are its own; Escape, and Ctrl+B that opened it, close it
    // (not while a bounce runs: Cancel stops that).
    this.el.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if ((e.key === "Escape" || shortcutFor(e, "global")?.id === "bounce") && !this.running) {
        e.preventDefault();
        this.close();
      }
    });
    syncKind();

    bridge.on<Record<string, unknown>>("bounceMixProgress", (d) => this.onMixProgress(d));
    bridge.on<Record<string, unknown>>("bounceProgress", (d) => this.onStemProgress(d));
  }

  // What the bounce of a session just opened starts from: the mix.
  resetChoices(): void {
    if (this.running) return;
    const kind = this.inputs.kind as HTMLSelectElement;
    kind.value = "mix";
    kind.dispatchEvent(new Event("change"));
  }

  isOpen(): boolean {
    return !this.el.hidden;
  }

  open(): void {
    this.showView("form");
    this.fillTracks(this.inputs.kind.value as BounceKind);
    this.el.hidden = false;
    requestAnimationFrame(() => (this.inputs.kind as HTMLElement).focus());
  }

  close(): void {
    if (this.running) return;
    this.answerQuestion?.(false);
    this.el.hidden = true;
  }

  settings(): BounceSettings {
    const v = (k: string) => this.inputs[k].value;
    const c = (k: string) => (this.inputs[k] as HTMLInputElement).checked;
    const kind = v("kind") as BounceKind;
    let trackIds: string[] = [];
    if (kind === "stems") trackIds = [...this.trackBox.querySelectorAll<HTMLInputElement>("input[type=checkbox]:checked")].map((i) => i.value);
    if (kind === "track") trackIds = [this.trackBox.querySelector<HTMLSelectElement>("select")?.value ?? ""].filter(Boolean);
    const tail = Number(v("tail"));
    return {
      kind,
      range: v("range") as RangeChoice,
      sampleRate: Number(v("sampleRate")),
      bitDepth: Number(v("bitDepth")),
      normalize: c("normalize"),
      tailSeconds: Number.isFinite(tail) ? Math.max(0, Math.min(60, tail)) : 5,
      trackIds,
      includeTrackEffects: c("trackEffects"),
      includeMasterEffects: c("masterEffects"),
      bakeInAuxSends: c("auxSends"),
    };
  }

  private fillTracks(kind: BounceKind): void {
    const tracks = this.store.get().tracks.filter((t) => t.type !== "master");
    this.trackBox.replaceChildren();
    if (kind === "mix") {
      this.trackBox.append(h("p", { class: "hint" }, "Every track through the master, as it plays."));
      return;
    }
    if (kind === "track") {
      const s = h("select", { "data-testid": "bounce-track" });
      for (const t of tracks) s.append(h("option", { value: t.id }, t.name));
      const selected = this.store.get().selectedTrackId;
      if (selected && tracks.some((t) => t.id === selected)) s.value = selected;
      this.trackBox.append(h("label", {}, "Track", s));
      return;
    }
    // Stems: every audio track unless some are ticked, and nothing starts
    // ticked: a track selected by a click on its Solo or its name is no
    // choice of stems. A MIDI track is offered when an instrument plays it.
    const list = h("div", { class: "bounce-track-list" });
    for (const t of tracks.filter((x) => x.type === "audio" || (x.type === "midi" && this.hasInstrument(x.id)))) {
      const i = h("input", { type: "checkbox", value: t.id, "data-testid": "bounce-stem-track" });
      list.append(h("label", { class: "check-label" }, i, t.name));
    }
    this.trackBox.append(h("p", { class: "hint" }, "Tracks (none ticked: every audio track)"), list);
  }

  private showView(view: "form" | "progress" | "result"): void {
    this.form.hidden = view !== "form";
    this.progressView.hidden = view !== "progress";
    this.resultView.hidden = view !== "result";
    if (view === "form") this.errorText.hidden = true;
    this.keepKeyboard();
  }

  // The keyboard stays in the open dialog when the view or the button it
  // was on goes, so that its keys (Escape) still reach it: on the shown
  // view's last button (Cancel, Close), else on the dialog itself.
  private keepKeyboard(): void {
    if (this.el.hidden || this.el.contains(document.activeElement)) return;
    const buttons = [...this.el.querySelectorAll<HTMLButtonElement>("button")].filter((b) => !b.disabled && b.getClientRects().length > 0);
    (buttons[buttons.length - 1] ?? this.dialogBox).focus();
  }

  private fail(text: string): void {
    this.running = null;
    this.showView("form");
    setText(this.errorText, text);
    this.errorText.hidden = false;
  }

  async start(): Promise<void> {
    if (this.running) return;
    const s = this.settings();
    let range = rangeOf(s.range, this.store);
    if (!range) return this.fail(rangeMissingText(s.range));
    if (s.kind === "track" && !s.trackIds.length) return this.fail("Choose the track to bounce.");
    // Only the mix and the stems read 0 to 0 as the whole session; a track's
    // range is given its end.
    if (s.kind === "track" && range.endTicks <= 0) {
      const end = Math.round(this.sessionEndTicks());
      if (!(end > 0)) return this.fail("The session has no regions to bounce yet.");
      range = { startTicks: 0, endTicks: end };
    }
    const common = { startTicks: range.startTicks, endTicks: range.endTicks, sampleRate: s.sampleRate, bitDepth: s.bitDepth, normalize: s.normalize };
    this.running = { kind: s.kind, cancelling: false };
    this.bar.value = 0;
    this.bar.removeAttribute("value");
    setText(this.progressText, "Starting…");
    this.cancelButton.disabled = false;
    this.showView("progress");
    try {
      if (s.kind === "mix") {
        const r = await callChecked(this.bridge, "bounce.mix", { ...common, format: "wav", tailSeconds: s.tailSeconds }).catch(async (e) => {
          // A failed mix may leave its file (one that could not be
          // normalised): it is not offered, so it goes.
          const path = e instanceof BridgeError ? e.result?.filePath : undefined;
          if (typeof path === "string" && path) await this.saver.discard(path, "render");
          throw e;
        });
        await this.finished(r, "Mix.wav");
      } else if (s.kind === "track") {
        const r = await callChecked(this.bridge, "bounce.trackRegion", { ...common, trackId: s.trackIds[0], includeTrackEffects: s.includeTrackEffects, includeMasterEffects: s.includeMasterEffects });
        const name = this.store.get().tracks.find((t) => t.id === s.trackIds[0])?.name ?? "Track";
        await this.finished(r, `${name}.wav`);
      } else {
        const r = await callChecked(this.bridge, "bounce.tracks", {
          ...common,
          format: "wav",
          tailSeconds: s.tailSeconds,
          targetTrackIds: s.trackIds.join(","),
          includeTrackEffects: s.includeTrackEffects,
          includeMasterEffects: s.includeMasterEffects,
          bakeInAuxSends: s.bakeInAuxSends,
        });
        await this.stemsFinished(r);
      }
    } catch (e) {
      this.fail(failureSentence(e));
    }
  }

  async cancel(): Promise<void> {
    if (!this.running || this.running.cancelling) return;
    this.running.cancelling = true;
    this.cancelButton.disabled = true;
    setText(this.progressText, "Cancelling…");
    try {
      const r = await this.bridge.call<Record<string, unknown>>("bounce.cancel");
      if (r && r.stopped === false) setText(this.progressText, "The bounce is still stopping; it will end on its own in a moment.");
    } catch (e) {
      this.cancelButton.disabled = false;
      if (this.running) this.running.cancelling = false;
      setText(this.progressText, "Cancelling: " + failureSentence(e));
    }
  }

  private onMixProgress(d: Record<string, unknown> | null): void {
    if (!this.running || this.running.kind !== "mix" || !d || typeof d !== "object") return;
    if (!finiteNumber(d.currentSeconds) || !finiteNumber(d.totalSeconds) || d.totalSeconds <= 0 || d.currentSeconds < 0) return;
    if (this.running.cancelling) return;
    this.bar.value = Math.min(1, d.currentSeconds / d.totalSeconds);
    setText(this.progressText, `Rendering ${d.currentSeconds.toFixed(1)} of ${d.totalSeconds.toFixed(1)} s`);
  }

  private onStemProgress(d: Record<string, unknown> | null): void {
    if (!this.running || this.running.kind !== "stems" || !d || typeof d !== "object") return;
    if (!finiteNumber(d.currentTrackIndex) || !finiteNumber(d.totalTracks) || d.totalTracks <= 0 || d.currentTrackIndex < 0) return;
    if (this.running.cancelling) return;
    // The timer's pushes carry the overall fraction; a stem's own callback does not.
    const fraction = finiteNumber(d.overallProgress) ? d.overallProgress : d.currentTrackIndex / d.totalTracks;
    this.bar.value = Math.max(0, Math.min(1, fraction));
    const n = Math.min(d.totalTracks, Math.floor(d.currentTrackIndex) + 1);
    const name = typeof d.currentTrackName === "string" ? d.currentTrackName : "";
    setText(this.progressText, `Rendering ${name ? name + ", " : ""}stem ${n} of ${d.totalTracks}`);
  }

  private async finished(result: Record<string, unknown>, filename: string): Promise<void> {
    const filePath = typeof result.filePath === "string" ? result.filePath : "";
    this.running = null;
    if (!filePath) return this.fail("The bounce did not name its file.");
    const duration = finiteNumber(result.durationSec) ? result.durationSec : null;
    const canvas = h("canvas", { width: 360, height: 60, class: "bounce-wave", "data-testid": "bounce-wave" });
    const status = h("p", { "data-testid": "bounce-save-status" }, "Choose where to save it…");
    const play = h("button", { class: "btn", type: "button", "data-testid": "bounce-play", onclick: () => void this.bridge.call("preview.play", { filePath, startSec: 0 }).catch((e) => this.store.notify("error", "Playing: " + failureSentence(e))) }, "Play");
    const actions = h("div", { class: "modal-buttons" }, play);
    this.resultView.replaceChildren(h("p", { "data-testid": "bounce-rendered" }, duration !== null ? `Rendered ${duration.toFixed(2)} s.` : "Rendered (the length was not reported)."), canvas, status, actions);
    this.showView("result");
    const drawing = this.drawRender(filePath, canvas);
    const outcome = await this.saver.save(filePath, filename, "render", "", drawing);
    play.disabled = true;
    this.showOutcome(outcome, status, actions);
  }

  private showOutcome(outcome: SaveOutcome, status: HTMLElement, actions: HTMLElement): void {
    const close = h("button", { class: "btn", type: "button", "data-testid": "bounce-done", onclick: () => this.close() }, "Close");
    actions.replaceChildren();
    if (outcome.kind === "saved") {
      status.replaceChildren(h("span", { "data-testid": "bounce-saved-path" }, "Saved to " + outcome.path), h("br"), h("small", { "data-testid": "bounce-saved-sha" }, "SHA-256 " + outcome.sha256));
      actions.append(
        h("button", { class: "btn", type: "button", "data-testid": "bounce-reveal", onclick: () => void this.bridge.call("fs.revealInFinder", { path: outcome.path }).catch(() => undefined) }, "Reveal"),
        h("button", { class: "btn", type: "button", "data-testid": "bounce-analyse", onclick: () => {
          this.close();
          this.onAnalyse(outcome.path, outcome.sha256);
        } }, "Analyse"),
      );
    } else setText(status, outcome.kind === "cancelled" ? "Not saved: the save dialog was dismissed, and the render was removed." : outcome.text);
    actions.append(close);
    this.keepKeyboard();
  }

  private async stemsFinished(result: Record<string, unknown>): Promise<void> {
    this.running = null;
    const list = Array.isArray(result.tracks) ? result.tracks.map(readObject).filter((x): x is Record<string, unknown> => !!x) : [];
    const done = list.filter((t) => t.success === true && typeof t.filePath === "string");
    const failed = list.filter((t) => t.success !== true);
    const status = h("p", { "data-testid": "bounce-save-status" }, `Rendered ${done.length} of ${list.length} stems. Choose a folder for them…`);
    // A stem that rendered but is silent (its track is muted) says so beside the failures.
    const silent = done.filter((t) => typeof t.warning === "string" && t.warning);
    const failures = h("ul", { class: "bounce-failures" },
      ...failed.map((t) => h("li", {}, `${String(t.name ?? t.trackId ?? "A track")}: ${failureSentence(t)}`)),
      ...silent.map((t) => h("li", { "data-testid": "bounce-silent-stem" }, String(t.warning))));
    const actions = h("div", { class: "modal-buttons" });
    this.resultView.replaceChildren(status, failures, actions);
    this.showView("result");
    // The engine keeps the stems in a folder of its own, under the tracks'
    // names: they are removed as working files once copied or refused.
    const remove = () => Promise.all(done.map((t) => this.saver.discard(String(t.filePath), "working")));
    const closeButton = () => h("button", { class: "btn", type: "button", "data-testid": "bounce-done", onclick: () => this.close() }, "Close");
    if (!done.length) {
      actions.append(closeButton());
      this.keepKeyboard();
      return;
    }
    const folder = await this.saver.chooseFolder();
    if (!folder) {
      await remove();
      setText(status, "Not saved: no folder was chosen, and the stems were removed.");
      actions.append(closeButton());
      this.keepKeyboard();
      return;
    }
    const base = folder.replace(/\/+$/, "");
    const copies = done.map((t) => {
      const name = typeof t.fileName === "string" && t.fileName && !t.fileName.includes("/") ? t.fileName : String(t.filePath).split("/").pop() ?? "";
      return { source: String(t.filePath), name, dest: `${base}/${name}` };
    });
    // A file of the user's under a stem's name is replaced only when they say so.
    const taken = await this.existingNames(copies);
    if (taken.length && !(await this.askToReplace(status, actions, base, taken))) {
      await remove();
      setText(status, `Not saved: ${base} already holds ${taken.join(", ")}, and the stems were removed.`);
      actions.replaceChildren(closeButton());
      this.keepKeyboard();
      return;
    }
    actions.replaceChildren();
    let copied = 0;
    const errors: string[] = [];
    for (const c of copies) {
      try {
        await callChecked(this.bridge, "fs.copyFile", { sourcePath: c.source, destPath: c.dest });
        copied++;
      } catch (e) {
        errors.push(failureSentence(e));
      }
    }
    await remove();
    setText(status, `Copied ${copied} of ${done.length} stems to ${folder}.${errors.length ? " " + errors[0] : ""}`);
    actions.append(h("button", { class: "btn", type: "button", "data-testid": "bounce-reveal", onclick: () => void this.bridge.call("fs.revealInFinder", { path: folder }).catch(() => undefined) }, "Reveal"));
    actions.append(closeButton());
    this.keepKeyboard();
  }

  // The names among the copies that something in the folder already has; a
  // name whose check fails counts as taken.
  private async existingNames(copies: { name: string; dest: string }[]): Promise<string[]> {
    const taken: string[] = [];
    for (const c of copies) {
      try {
        const r = await this.bridge.call<Record<string, unknown>>("fs.fileExists", { path: c.dest });
        if (!r || typeof r !== "object" || r.exists !== false) taken.push(c.name);
      } catch {
        taken.push(c.name);
      }
    }
    return taken;
  }

  private askToReplace(status: HTMLElement, actions: HTMLElement, folder: string, taken: string[]): Promise<boolean> {
    const several = taken.length > 1;
    setText(status, `${folder} already holds ${taken.join(", ")}. Replace ${several ? "them" : "it"} with the new ${several ? "stems" : "stem"}?`);
    return new Promise((resolve) => {
      const answer = (replace: boolean) => {
        this.answerQuestion = null;
        resolve(replace);
      };
      this.answerQuestion = answer;
      actions.replaceChildren(
        h("button", { class: "btn", type: "button", "data-testid": "bounce-keep", onclick: () => answer(false) }, "Don't replace"),
        h("button", { class: "btn primary", type: "button", "data-testid": "bounce-replace", onclick: () => answer(true) }, "Replace"),
      );
    });
  }

  private async drawRender(path: string, canvas: HTMLCanvasElement): Promise<void> {
    try {
      const response = await fetch(resourceUrl("tarnvelle/localaudio/", path));
      if (!response.ok) return;
      const peaks = wavPeaks(await response.arrayBuffer(), canvas.width);
      if (peaks) drawPeaks(canvas, peaks.mins, peaks.maxes);
    } catch {
      // Without its picture the render can still be saved.
    }
  }
}
