// Recording from the transport bar: Record (R), Discard, count-in, the MIDI
// record settings with the waiting-for-note light, Capture MIDI (Shift+R),
// input captures and the takes of a loop-recorded region. A finished take
// selects its new regions and is one undo step.
import { describeError, type BridgeClient } from "../bridge/client";
import type { RegionEditor } from "../editing/regionEditor";
import type { History } from "../editing/history";
import type { Region } from "../regions/regionModel";
import type { RegionStore } from "../regions/regionStore";
import type { Store } from "../state/store";
import { h, setHidden, setText, toggleClass, icon } from "../ui/dom";
import { Popover } from "../ui/popover";
import type { LiveTakes } from "./liveTakes";

export interface MidiRecordSettings {
  merge: boolean;
  mergeReleaseMode: string;
  waitForNote: boolean;
  inputFilter: { mode: string; types: string[] };
}

export interface RecordingState {
  isRecording: boolean;
  isCountingIn: boolean;
  countInEnabled: boolean;
  isWaitingForNote: boolean;
  midiRecord: MidiRecordSettings;
  positionTicks: number;
  // The count-in click that sounded last (1 to the bar's beats), as the engine counts it.
  countInBeat: number | null;
}

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

export function readRecordingState(v: unknown): RecordingState | null {
  const o = obj(v);
  if (!o || typeof o.isPlaying !== "boolean") return null;
  const m = obj(o.midiRecord);
  const f = obj(m?.inputFilter);
  return {
    isRecording: o.isRecording === true,
    isCountingIn: o.isCountingIn === true,
    countInEnabled: o.countInEnabled === true,
    isWaitingForNote: o.isWaitingForNote === true,
    midiRecord: {
      merge: m?.merge === true,
      mergeReleaseMode: typeof m?.mergeReleaseMode === "string" ? m.mergeReleaseMode : "latch",
      waitForNote: m?.waitForNote === true,
      inputFilter: { mode: typeof f?.mode === "string" ? f.mode : "all", types: Array.isArray(f?.types) ? f.types.filter((x): x is string => typeof x === "string") : [] },
    },
    positionTicks: Number(obj(o.position)?.ticks) || 0,
    countInBeat: typeof o.countInBeat === "number" && Number.isInteger(o.countInBeat) && o.countInBeat >= 1 ? o.countInBeat : null,
  };
}

const filterTypes = ["notes", "controllers", "pitchBend", "channelPressure", "polyPressure", "programChange"];
const filterTypeNames: Record<string, string> = {
  notes: "Notes",
  controllers: "Controllers",
  pitchBend: "Pitch bend",
  channelPressure: "Channel pressure",
  polyPressure: "Polyphonic pressure",
  programChange: "Program changes",
};

// The region ids a "recordingComplete" names, or null when it is not one.
export function completedRegionIds(d: unknown): { discarded: boolean; ids: string[] } | null {
  const o = obj(d);
  if (!o || typeof o.wasDiscarded !== "boolean") return null;
  if (o.wasDiscarded) return { discarded: true, ids: [] };
  const ids: string[] = [];
  const add = (v: unknown) => {
    if (typeof v === "string" && v && !ids.includes(v)) ids.push(v);
  };
  add(o.regionId);
  for (const key of ["createdRegionIds", "changedRegionIds"]) if (Array.isArray(o[key])) (o[key] as unknown[]).forEach(add);
  return { discarded: false, ids };
}

export class RecordControls {
  readonly el: HTMLElement;
  readonly record = h("button", { class: "transport-btn record", type: "button", title: "Record (R)", "aria-label": "Record", "data-testid": "record" }, icon("record"));
  private readonly discard = h("button", { class: "transport-btn", type: "button", title: "Discard the take", "data-testid": "discard-take", hidden: true }, "Discard");
  private readonly countIn = h("button", { class: "transport-btn toggle", type: "button", title: "Count in one bar before recording", "data-testid": "count-in" }, "1-2-3");
  private readonly count = h("span", { class: "count-display", "data-testid": "count-display", hidden: true });
  private readonly waiting = h("span", { class: "waiting-light", "data-testid": "waiting-for-note", hidden: true }, "Waiting for a note…");
  private readonly capture = h("button", { class: "transport-btn", type: "button", title: "Capture MIDI played while not recording (Shift+R)", "data-testid": "capture-midi" }, "Capture");
  private readonly inputCapture = h("button", { class: "transport-btn toggle", type: "button", title: "Record the inputs to a file outside the timeline", "data-testid": "input-capture" }, "Sample");
  private readonly captureCancel = h("button", { class: "transport-btn", type: "button", title: "Stop capturing and throw the capture away", "data-testid": "input-capture-cancel", hidden: true }, "×");
  private readonly settingsButton = h("button", { class: "transport-btn", type: "button", title: "MIDI record settings", "data-testid": "midi-record-settings" }, "MIDI");
  private readonly takes = h("select", { class: "take-select", "aria-label": "Take", "data-testid": "take-select", hidden: true });
  private readonly settingsPanel: HTMLElement;
  private state: RecordingState | null = null;
  // The region list before each take that is not yet an undo step, oldest
  // first: a take started while the one before is still being finished has
  // its own (one list for both left neither undoable).
  private befores: Promise<Region[] | null>[] = [];
  private finished: string[] = [];
  // Who waits for the take under way to be finished (endTake).
  private takeWaiters: (() => void)[] = [];
  private finishTimer: number | undefined;
  private capturing = false;

  constructor(
    private readonly bridge: BridgeClient,
    private readonly store: Store,
    private readonly regions: RegionStore,
    private readonly editor: RegionEditor,
    private readonly history: History,
    private readonly live: LiveTakes,
    private readonly placeCapture: (filePath: string) => Promise<void>,
  ) {
    this.settingsPanel = this.buildSettings();
    this.el = h("div", { class: "transport-group recording-group" }, this.record, this.discard, this.countIn, this.count, this.waiting, this.settingsButton, this.capture, this.inputCapture, this.captureCancel, this.takes);
    this.record.addEventListener("click", () => void this.toggleRecord());
    this.discard.addEventListener("click", () => this.askDiscard());
    this.countIn.addEventListener("click", () => void this.call("transport.setCountIn", { enabled: !(this.state?.countInEnabled ?? false) }));
    this.capture.addEventListener("click", () => void this.captureMidi());
    this.inputCapture.addEventListener("click", () => void this.toggleInputCapture());
    this.captureCancel.addEventListener("click", async () => {
      this.capturing = false;
      this.showCapture();
      await this.bridge.call("inputCapture.cancel").catch((e) => this.store.notify("error", describeError(e)));
    });
    const settingsPopover = new Popover(this.settingsPanel, this.settingsButton);
    this.settingsButton.addEventListener("click", () => settingsPopover.toggle());
    this.takes.addEventListener("change", () => void this.chooseTake());
    document.body.append(this.settingsPanel);

    bridge.on("transportState", (d) => {
      const s = readRecordingState(d);
      if (s) this.show(s);
    });
    bridge.on("recordingComplete", (d) => this.complete(d));
    editor.subscribe(() => this.showTakes());
    regions.subscribe(() => this.showTakes());
  }

  get recording(): boolean {
    return this.state?.isRecording === true || this.state?.isCountingIn === true;
  }

  async toggleRecord(): Promise<void> {
    if (this.recording) {
      await this.call("recording.stop", {});
      return;
    }
    // The list before the take, for its undo step.
    const before = this.regions.fetchAll().catch(() => null);
    this.befores.push(before);
    this.live.reset();
    const ok = await this.call("recording.start", { peakIntervalMs: 20 });
    if (!ok) this.befores = this.befores.filter((b) => b !== before);
  }

  // Ends the take under way as a take, as Stop does, and resolves once it is
  // listed and is a step of the undo history (or the engine said no): leaving
  // the session with it recording threw the take away unasked. Null when
  // nothing records.
  endTake(): Promise<void> | null {
    if (!this.recording) return null;
    return new Promise<void>((resolve) => {
      const timer = window.setTimeout(done, 10000);
      function done() {
        window.clearTimeout(timer);
        resolve();
      }
      this.takeWaiters.push(done);
      void this.call("recording.stop", {}).then((ok) => {
        if (!ok) this.takeEnded();
      });
    });
  }

  private takeEnded(): void {
    const waiters = this.takeWaiters;
    this.takeWaiters = [];
    for (const w of waiters) w();
  }

  private askDiscard(): void {
    document.querySelector('[data-testid="discard-ask"]')?.remove();
    const dialog = h("div", { class: "dialog floating-menu", role: "dialog", "aria-label": "Discard the take", "data-testid": "discard-ask" }, h("p", {}, "Throw the take away? It cannot be brought back."));
    dialog.append(
      h("div", { class: "dialog-buttons" },
        h("button", { type: "button", "data-testid": "discard-keep", onclick: () => dialog.remove() }, "Keep recording"),
        h("button", { type: "button", "data-testid": "discard-confirm", onclick: () => {
          dialog.remove();
          void this.call("recording.discard", {});
        } }, "Discard"),
      ),
    );
    document.body.append(dialog);
  }

  private async call(method: string, params: Record<string, unknown>): Promise<boolean> {
    try {
      const reply = await this.bridge.call(method, params);
      const s = readRecordingState(reply);
      if (s) this.show(s);
      return true;
    } catch (e) {
      // The engine's sentence as it stands: it names the input and the fix.
      this.store.notify("error", describeError(e));
      return false;
    }
  }

  private show(s: RecordingState): void {
    this.state = s;
    this.live.merge = s.midiRecord.merge;
    toggleClass(this.record, "active", s.isRecording || s.isCountingIn);
    this.record.setAttribute("aria-pressed", String(s.isRecording));
    this.discard.hidden = !s.isRecording && !s.isCountingIn;
    toggleClass(this.countIn, "active", s.countInEnabled);
    this.countIn.setAttribute("aria-pressed", String(s.countInEnabled));
    this.count.hidden = !s.isCountingIn;
    // The position stays on the take's start while the count-in clicks: the
    // beat is the engine's count of the clicks.
    if (s.isCountingIn) setText(this.count, s.countInBeat === null ? "Count-in" : `Count-in ${s.countInBeat}`);
    this.waiting.hidden = !s.isWaitingForNote;
    this.showSettings(s.midiRecord);
  }

  // Each recorded track reports once; the take is one step once they have all come.
  private complete(d: unknown): void {
    const done = completedRegionIds(d);
    if (!done) return;
    this.live.reset();
    if (done.discarded) {
      // The take thrown away is the one that was recording, the latest. The
      // loop passes merged into its tracks' regions while it recorded go too.
      const before = this.befores.pop();
      this.finished = [];
      const armed = new Set(this.store.get().tracks.filter((t) => t.isArmed).map((t) => t.id));
      void (before ?? Promise.resolve(null))
        .then((regions) => (regions && armed.size ? this.history.putBack(regions, (id) => armed.has(id)) : undefined))
        .finally(() => this.takeEnded());
      return;
    }
    this.finished.push(...done.ids);
    window.clearTimeout(this.finishTimer);
    this.finishTimer = window.setTimeout(() => void this.finishTake(), 250);
  }

  private async finishTake(): Promise<void> {
    const ids = this.finished;
    this.finished = [];
    const pending = this.befores.shift();
    const before = pending ? await pending : null;
    if (before) await this.history.recordSince("Record", before);
    // Selected once the engine's list holds them.
    const present = () => ids.filter((id) => this.regions.get(id));
    if (present().length < ids.length)
      await new Promise<void>((resolve) => {
        const stop = this.regions.subscribe(() => {
          if (present().length === ids.length) {
            stop();
            resolve();
          }
        });
        window.setTimeout(() => {
          stop();
          resolve();
        }, 3000);
      });
    if (present().length) this.editor.select(present());
    this.takeEnded();
  }

  async captureMidi(): Promise<void> {
    const s = this.store.get();
    const track = s.tracks.find((t) => t.id === s.selectedTrackId && t.type === "midi") ?? s.tracks.find((t) => t.type === "midi" && t.isArmed);
    if (!track) {
      this.store.notify("info", "Select an instrument track to capture what was played on it.");
      return;
    }
    let created: string[] = [];
    let empty = false;
    await this.history.record("Capture MIDI", async () => {
      const r = obj(await this.bridge.call("recording.applyRetrospective", { trackId: track.id }));
      if (r?.empty === true) empty = true;
      else for (const key of ["createdRegionIds", "changedRegionIds"]) if (Array.isArray(r?.[key])) created.push(...(r![key] as unknown[]).filter((x): x is string => typeof x === "string"));
    });
    if (empty) this.store.notify("info", "Nothing was played to capture.");
    created = created.filter((id) => this.regions.get(id));
    if (created.length) this.editor.select(created);
  }

  private async toggleInputCapture(): Promise<void> {
    if (!this.capturing) {
      try {
        await this.bridge.call("inputCapture.begin");
        this.capturing = true;
      } catch (e) {
        this.store.notify("error", describeError(e));
      }
    } else {
      this.capturing = false;
      try {
        const r = obj(await this.bridge.call("inputCapture.finish"));
        const path = typeof r?.filePath === "string" ? r.filePath : "";
        if (path) this.offerCapture(path, String(r?.fileName ?? path), Number(r?.durationMs) || 0);
      } catch (e) {
        this.store.notify("error", describeError(e));
      }
    }
    this.showCapture();
  }

  private showCapture(): void {
    toggleClass(this.inputCapture, "active", this.capturing);
    this.captureCancel.hidden = !this.capturing;
  }

  private offerCapture(path: string, name: string, durationMs: number): void {
    const dialog = h("div", { class: "dialog floating-menu capture-offer", role: "dialog", "aria-label": "Input capture", "data-testid": "capture-offer" }, h("h3", {}, "Input captured"), h("p", {}, `${name} (${(durationMs / 1000).toFixed(1)} s)`));
    const close = () => dialog.remove();
    dialog.append(
      h("div", { class: "dialog-buttons" },
        h("button", { type: "button", "data-testid": "capture-discard", onclick: close }, "Keep the file only"),
        h("button", { type: "button", "data-testid": "capture-place", onclick: () => {
          close();
          void this.placeCapture(path);
        } }, "Place on the timeline"),
      ),
    );
    document.body.append(dialog);
  }

  // A region recorded over a loop holds a take per pass.
  private selectedTakes(): { region: Region; count: number; active: number } | null {
    const sel = this.editor.selected();
    if (sel.length !== 1) return null;
    const raw = sel[0].raw;
    const takes = Array.isArray(raw.midiTakes) ? raw.midiTakes.length : 0;
    if (takes < 2) return null;
    const active = typeof raw.activeMidiTake === "number" && raw.activeMidiTake >= 0 ? raw.activeMidiTake : takes - 1;
    return { region: sel[0], count: takes, active };
  }

  private showTakes(): void {
    const t = this.selectedTakes();
    setHidden(this.takes, !t);
    if (!t) return;
    const text = `${t.region.id}:${t.count}`;
    if (this.takes.dataset.shown !== text) {
      this.takes.dataset.shown = text;
      this.takes.replaceChildren(...Array.from({ length: t.count }, (_, i) => h("option", { value: String(i) }, `Take ${i + 1}`)));
    }
    this.takes.value = String(t.active);
  }

  private async chooseTake(): Promise<void> {
    const t = this.selectedTakes();
    if (!t) return;
    await this.history.record("Choose take", async () => {
      await this.bridge.call("regions.selectMidiTake", { regionId: t.region.id, takeIndex: Number(this.takes.value) });
    });
  }

  // ------------------------------------------------------------ MIDI record settings
  private readonly merge = h("input", { type: "checkbox", "data-testid": "midi-merge" });
  private readonly release = h("select", { "data-testid": "midi-release-mode" }, ...["latch", "latchUntilNextEvent", "touch"].map((m) => h("option", { value: m }, m === "latch" ? "Latch" : m === "touch" ? "Touch" : "Latch until next event")));
  private readonly waitForNote = h("input", { type: "checkbox", "data-testid": "wait-for-note" });
  private readonly filterMode = h("select", { "data-testid": "midi-filter-mode" }, ...[["all", "Record everything"], ["only", "Record only"], ["allExcept", "Record all except"]].map(([v, l]) => h("option", { value: v }, l)));
  private readonly filterBoxes = filterTypes.map((t) => h("input", { type: "checkbox", value: t, "data-testid": "midi-filter-" + t }));
  // The kinds of message matter only to a filter that picks some.
  private readonly filterTypesBox = h("div", { class: "filter-types", "data-testid": "midi-filter-types" }, ...this.filterBoxes.map((b) => h("label", {}, b, " " + filterTypeNames[b.value])));

  private buildSettings(): HTMLElement {
    const panel = h(
      "div",
      { class: "floating-panel midi-record-panel", "data-testid": "midi-record-panel", hidden: true },
      h("label", {}, this.merge, " Merge into existing notes"),
      h("label", {}, "Held notes at the end: ", this.release),
      h("label", {}, this.waitForNote, " Wait for the first note"),
      h("label", {}, "Filter: ", this.filterMode),
      this.filterTypesBox,
    );
    for (const el of [this.merge, this.release, this.waitForNote, this.filterMode, ...this.filterBoxes]) el.addEventListener("change", () => void this.sendSettings());
    this.filterMode.addEventListener("change", () => (this.filterTypesBox.hidden = this.filterMode.value === "all"));
    return panel;
  }

  private showSettings(m: MidiRecordSettings): void {
    this.merge.checked = m.merge;
    this.release.value = m.mergeReleaseMode;
    this.waitForNote.checked = m.waitForNote;
    this.filterMode.value = m.inputFilter.mode;
    for (const b of this.filterBoxes) b.checked = m.inputFilter.types.includes(b.value);
    this.filterTypesBox.hidden = m.inputFilter.mode === "all";
    toggleClass(this.settingsButton, "active", m.waitForNote || m.merge || m.inputFilter.mode !== "all");
  }

  private async sendSettings(): Promise<void> {
    const settings = {
      merge: this.merge.checked,
      mergeReleaseMode: this.release.value,
      waitForNote: this.waitForNote.checked,
      inputFilter: { mode: this.filterMode.value, types: this.filterBoxes.filter((b) => b.checked).map((b) => b.value) },
    };
    try {
      await this.bridge.call("recording.setMidiRecordSettings", settings);
    } catch (e) {
      this.store.notify("error", describeError(e));
      if (this.state) this.showSettings(this.state.midiRecord);
    }
  }
}
