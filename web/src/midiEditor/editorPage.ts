// The MIDI editor window's page: a piano roll of the region the main page
// publishes (draw, select and move, erase, split; snap and quantize grids),
// velocity and controller lanes, drum names, notes heard on click and the
// play head. Every change is sent to the main page as a request; what is
// shown comes back in the window's "regionList".
import "./midiEditor.css";
import { h, setText, toggleClass } from "../ui/dom";
import type { Region } from "../regions/regionModel";
import { barTicks, formatBarsBeats } from "../state/model";
import { drumNames, gridStep, newNoteId, noteName, noteRangeOf, quantizeNotes, readControllers, type Controller, type Note, type NoteRange } from "./noteOps";
import { keyObject, wireChrome, WindowLink, type SurfaceContext } from "./windowLink";

const rowH = 10;
const keysW = 64;
const tpb = 960;
type Tool = "draw" | "select" | "erase" | "split";
const grids: [string, number][] = [["1/4", 960], ["1/8", 480], ["1/16", 240], ["1/32", 120], ["Off", 0]];
const controllerKinds: [string, string][] = [["cc:1", "Modulation (CC 1)"], ["cc:7", "Volume (CC 7)"], ["cc:64", "Sustain (CC 64)"], ["pitchBend", "Pitch bend"], ["channelPressure", "Pressure"], ["programChange", "Program change"]];

function notesOf(r: Region | null): Note[] {
  return (r?.midiNotes ?? []).map((n) => ({ ...n, id: n.id || `${n.pitch}@${n.startTicks}` }));
}

// Notes by start with the longest length, so that a frame looks only at the
// notes that can reach the screen: a long region holds many thousands.
interface NoteIndex {
  source: Note[] | Region | null;
  notes: Note[];
  longest: number;
}

function indexNotes(source: Note[] | Region | null, notes: Note[]): NoteIndex {
  const sorted = notes.slice().sort((a, b) => a.startTicks - b.startTicks);
  return { source, notes: sorted, longest: sorted.reduce((m, n) => Math.max(m, n.durationTicks), 0) };
}

function firstFrom(index: NoteIndex, ticks: number): number {
  let lo = 0;
  let hi = index.notes.length;
  const from = ticks - index.longest;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (index.notes[mid].startTicks < from) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

const velocityShades = Array.from({ length: 8 }, (_, i) => `hsl(200, 80%, ${35 + ((i + 0.5) / 8) * 30}%)`);

export class MidiEditorPage {
  private readonly link: WindowLink;
  // Keys handed to the main page, by code, until they are let go.
  private readonly keysHandedOver = new Map<string, Record<string, unknown>>();
  private readonly roll = h("canvas", { class: "roll", "data-testid": "piano-roll" });
  private readonly velocityLane = h("canvas", { class: "lane", "data-testid": "velocity-lane" });
  private readonly controllerLane = h("canvas", { class: "lane", "data-testid": "controller-lane" });
  private readonly title = h("span", { class: "editor-title", "data-testid": "editor-region" });
  private tool: Tool = "draw";
  private snap = 240;
  private quantizeGrid = 240;
  private controllerKind = "cc:1";
  private drums = false;
  private flats = false;
  private displayTranspose = 0;
  private pxPerBeat = 96;
  private scrollTicks = 0;
  private scrollTop = (127 - 84) * rowH;
  private playTicks = -1;
  private timeSignature = { numerator: 4, denominator: 4 };
  // The region last brought into view; another one is scrolled to once.
  private shownRegionId = "";
  // The pitch brought to the middle of the keys and the roll's height then,
  // until the keys are scrolled: a roll laid out later (a window still
  // growing on a busy machine) centres it again at its own height.
  private viewMiddle: number | null = null;
  private viewHeight = 0;
  // While playing, the play head moves on between the engine's states (sent
  // on a jump and once a second) at the state's tempo.
  private playFrom: { ticks: number; at: number; ticksPerMs: number } | null = null;
  private playTimer: number | null = null;
  private selection = new Set<string>();
  // Notes copied or cut, from the first one's start, with where they were and how long they last together.
  private noteClipboard: { notes: Note[]; from: number; span: number } | null = null;
  private pending: Note[] | null = null; // shown until the engine's list arrives
  private drag: { kind: "new" | "move" | "resize"; note: Note; startX: number; startY: number; moved: Note[] } | null = null;
  private sounding: number | null = null;
  private drawQueued = false;
  private readonly toolButtons = new Map<Tool, HTMLButtonElement>();
  private readonly toolWindows = new Map<string, HTMLButtonElement>();

  constructor(private readonly ctx: SurfaceContext) {
    const trackId = ctx.query.get("trackId") ?? "";
    this.link = new WindowLink(ctx.bridge, trackId, ctx.status, "midiEditorWindow.request");
    this.link.onChange(() => {
      if (this.link.context?.timeSignature) this.timeSignature = this.link.context.timeSignature;
      this.contentChanged();
    });
    ctx.bridge.on<Record<string, unknown>>("transportState", (d) => {
      const sig = d && typeof d === "object" ? (d.timeSignature as Record<string, unknown> | undefined) : undefined;
      if (sig && typeof sig.numerator === "number" && sig.numerator > 0 && typeof sig.denominator === "number" && sig.denominator > 0)
        this.timeSignature = { numerator: sig.numerator, denominator: sig.denominator };
      this.followTransport(d);
    });
    ctx.bridge.on<Record<string, unknown>>("midiToolWindowEvent", (d) => this.toolEvent(d));
    this.build();
    (window as unknown as Record<string, unknown>).__tarnvelleMidiEditor = {
      point: (pitch: number, ticks: number) => this.clientPoint(pitch, ticks),
      notes: () => this.notes(),
      selection: () => [...this.selection],
      regionId: () => this.link.region()?.id ?? "",
      view: () => ({ scrollTicks: this.scrollTicks, pxPerBeat: this.pxPerBeat, title: this.title.textContent ?? "", status: this.ctx.status.textContent ?? "" }),
      keyLabel: (pitch: number) => this.keyLabel(pitch),
      playTicks: () => this.playTicks,
      liveTake: () => {
        const t = this.liveTake();
        return t ? { startTicks: t.startTicks, endTicks: t.endTicks, notes: (t.midiNotes ?? []).map((n) => ({ pitch: n.pitch, startTicks: t.startTicks + n.startTicks, durationTicks: n.durationTicks })) } : null;
      },
    };
  }

  async start(): Promise<void> {
    await this.link.load("midiEditorWindow.getContext", { trackId: this.link.trackId });
  }

  private withTrack(): Record<string, unknown> {
    return { trackId: this.link.trackId };
  }

  private build(): void {
    const strip = this.ctx.root.querySelector<HTMLElement>(".floating-strip") ?? this.ctx.root;
    const toolbar = h("div", { class: "editor-toolbar" });
    for (const [tool, label] of [["draw", "Draw"], ["select", "Select"], ["erase", "Erase"], ["split", "Split"]] as [Tool, string][]) {
      const b = h("button", { type: "button", "data-testid": "tool-" + tool, onclick: () => this.setTool(tool) }, label);
      this.toolButtons.set(tool, b);
      toolbar.append(b);
    }
    const snap = h("select", { "data-testid": "snap-grid", "aria-label": "Snap" }, ...grids.map(([l, t]) => h("option", { value: t }, "Snap " + l)));
    snap.value = String(this.snap);
    snap.addEventListener("change", () => (this.snap = Number(snap.value)));
    const qgrid = h("select", { "data-testid": "quantize-grid", "aria-label": "Quantize grid" }, ...grids.filter(([, t]) => t > 0).map(([l, t]) => h("option", { value: t }, l)));
    qgrid.value = String(this.quantizeGrid);
    qgrid.addEventListener("change", () => (this.quantizeGrid = Number(qgrid.value)));
    const quantize = h("button", { type: "button", "data-testid": "quantize", onclick: () => void this.quantizeSelection() }, "Quantize");
    const drums = h("input", { type: "checkbox", "data-testid": "drum-names" });
    drums.addEventListener("change", () => {
      this.drums = drums.checked;
      this.requestDraw();
    });
    const onTop = h("input", { type: "checkbox", "data-testid": "keep-on-top" });
    onTop.addEventListener("change", () => void this.link.request({ op: "keepOnTop", regionId: "-", keepOnTop: onTop.checked }));
    this.link.onChange(() => (onTop.checked = this.link.context?.keepOnTop === true));
    // Region properties heard in real time, without changing the notes.
    const rtTranspose = h("input", { type: "number", min: -48, max: 48, value: 0, "data-testid": "rt-transpose", title: "Transpose while playing (semitones)" });
    const rtVelocity = h("input", { type: "number", min: -127, max: 127, value: 0, "data-testid": "rt-velocity", title: "Velocity offset while playing" });
    const rtQuantize = h("select", { "data-testid": "rt-quantize", title: "Quantize while playing" }, h("option", { value: "0" }, "Off"), ...grids.filter(([, t]) => t > 0).map(([l, t]) => h("option", { value: t }, l)));
    const sendRealTime = () => {
      const region = this.link.region();
      if (region) void this.link.request({ op: "realTime", regionId: region.id, realTimeProperties: { transpose: Math.round(Number(rtTranspose.value) || 0), velocity: Math.round(Number(rtVelocity.value) || 0), quantizeTicks: Number(rtQuantize.value) || 0 } });
    };
    for (const el of [rtTranspose, rtVelocity, rtQuantize]) el.addEventListener("change", sendRealTime);
    this.link.onChange(() => {
      const p = this.link.region()?.raw.realTimeProperties as Record<string, unknown> | undefined;
      if (document.activeElement === rtTranspose || document.activeElement === rtVelocity) return;
      rtTranspose.value = String(Number(p?.transpose) || 0);
      rtVelocity.value = String(Number(p?.velocity) || 0);
      rtQuantize.value = String(Number(p?.quantizeTicks) || 0);
    });
    toolbar.append(snap, qgrid, quantize, h("label", {}, drums, "Drums"), h("label", {}, onTop, "On top"), h("span", { class: "rt-group" }, "Live: ", rtTranspose, rtVelocity, rtQuantize));
    for (const [tool, label] of [["eventOperations", "Operations"], ["eventList", "List"], ["notationTrackSettings", "Notation"]]) {
      const b = h("button", { type: "button", "data-testid": "open-" + tool, onclick: () => void this.toggleTool(tool) }, label);
      this.toolWindows.set(tool, b);
      toolbar.append(b);
    }
    const kinds = h("select", { "data-testid": "controller-kind", "aria-label": "Controller" }, ...controllerKinds.map(([v, l]) => h("option", { value: v }, l)));
    kinds.addEventListener("change", () => {
      this.controllerKind = kinds.value;
      this.requestDraw();
    });
    const close = h("button", { type: "button", class: "close-btn", "data-testid": "editor-close", title: "Close", onclick: () => void this.link.call("midiEditorWindow.close", this.withTrack()) }, "×");
    strip.append(this.title, close);
    const grip = wireChrome(this.link, strip, "midiEditorWindow", this.withTrack());
    this.ctx.root.append(toolbar, h("div", { class: "roll-box" }, this.roll), h("div", { class: "lane-label" }, "Velocity"), this.velocityLane, h("div", { class: "lane-label" }, kinds), this.controllerLane, grip);
    this.setTool("draw");

    this.roll.addEventListener("pointerdown", (e) => this.rollDown(e));
    this.roll.addEventListener("pointermove", (e) => this.rollMove(e));
    this.roll.addEventListener("pointerup", (e) => void this.rollUp(e));
    this.roll.addEventListener("wheel", (e) => {
      e.preventDefault();
      if (e.ctrlKey) this.pxPerBeat = Math.max(8, Math.min(800, this.pxPerBeat * (e.deltaY < 0 ? 1.2 : 1 / 1.2)));
      else if (e.shiftKey) this.scrollTicks = Math.max(0, this.scrollTicks + (e.deltaY / this.pxPerBeat) * tpb);
      else {
        this.scrollTop = Math.max(0, Math.min(128 * rowH - this.roll.clientHeight, this.scrollTop + e.deltaY));
        this.viewMiddle = null;
      }
      this.requestDraw();
    }, { passive: false });
    this.velocityLane.addEventListener("pointerdown", (e) => this.velocityDown(e));
    this.controllerLane.addEventListener("pointerdown", (e) => void this.controllerDown(e));
    document.addEventListener("keydown", (e) => this.key(e));
    // The main page's musical typing plays a note while its key is down: the
    // release of a key handed over goes there too, and so does that of every
    // key still down when the window loses the keys.
    document.addEventListener("keyup", (e) => this.releaseKey(e.code));
    window.addEventListener("blur", () => [...this.keysHandedOver.keys()].forEach((code) => this.releaseKey(code)));
    window.addEventListener("resize", () => this.requestDraw());
  }

  private setTool(tool: Tool): void {
    this.tool = tool;
    for (const [t, b] of this.toolButtons) toggleClass(b, "active", t === tool);
  }

  private async toggleTool(tool: string): Promise<void> {
    const b = this.toolWindows.get(tool);
    if (b?.classList.contains("active")) {
      await this.link.call("midiEditorWindow.closeTool", { ...this.withTrack(), tool });
      toggleClass(b, "active", false);
      this.previewEnded(tool);
      return;
    }
    const ok = await this.link.call("midiEditorWindow.openTool", { ...this.withTrack(), tool, params: { regionId: this.link.region()?.id ?? "" } });
    if (ok !== null && b) toggleClass(b, "active", true);
  }

  private toolEvent(d: Record<string, unknown> | null): void {
    if (!d || typeof d !== "object") return;
    if (d.kind === "closed" && typeof d.tool === "string") {
      const b = this.toolWindows.get(d.tool);
      if (b) toggleClass(b, "active", false);
      this.previewEnded(d.tool);
    }
    const m = d.kind === "message" && d.message && typeof d.message === "object" ? (d.message as Record<string, unknown>) : null;
    if (m?.type === "notation") {
      this.flats = m.flats === true;
      this.displayTranspose = typeof m.transpose === "number" && Number.isFinite(m.transpose) ? Math.round(m.transpose) : 0;
      this.requestDraw();
    }
  }

  // A tool window closed without its page (by the desktop, or from here)
  // leaves any preview it started to the main page to end.
  private previewEnded(tool: string): void {
    const region = this.link.region();
    if (tool === "eventOperations" && region) void this.link.request({ op: "clearPreview", regionId: region.id });
  }

  private contentChanged(): void {
    this.pending = null;
    this.keepTakeInView();
    const r = this.link.region();
    setText(this.title, r ? this.regionTitle(r) : "No MIDI region");
    if (r && r.id !== this.shownRegionId) {
      this.shownRegionId = r.id;
      this.bringIntoView(r);
    }
    const ids = new Set(this.notes().map((n) => n.id));
    for (const id of this.selection) if (!ids.has(id)) this.selection.delete(id);
    this.requestDraw();
  }

  // While a take records, the view pages on once its end passes the right
  // edge, so what is being played stays in sight.
  private keepTakeInView(): void {
    const take = this.liveTake();
    const width = this.roll.clientWidth;
    if (!take || width <= keysW) return;
    const visibleTicks = ((width - keysW) / this.pxPerBeat) * tpb;
    if (take.endTicks > this.scrollTicks + visibleTicks || take.endTicks < this.scrollTicks) this.scrollTicks = Math.max(0, take.endTicks - tpb);
  }

  // "Keys · MIDI region 2 · bar 5": the track's name, the region's place among
  // the track's MIDI regions and where it starts.
  private regionTitle(r: Region): string {
    const mine = this.link.regions.filter((x) => x.trackId === r.trackId && x.midiNotes && !x.id.startsWith("rec_")).sort((a, b) => a.startTicks - b.startTicks);
    const n = mine.findIndex((x) => x.id === r.id) + 1;
    const bar = Math.floor(Math.max(0, r.startTicks) / barTicks(this.timeSignature)) + 1;
    return [this.link.context?.trackName || "MIDI", n > 0 ? `MIDI region ${n}` : "MIDI region", `bar ${bar}`].join(" · ");
  }

  // The region's start at the left, a beat of what comes before it showing,
  // and its notes (or middle C) in the middle of the keys.
  private bringIntoView(r: Region): void {
    const range = noteRangeOf(r);
    this.scrollTicks = Math.max(0, r.startTicks - r.offsetTicks + range.from - tpb);
    const notes = notesOf(r).filter((n) => n.startTicks >= range.from && n.startTicks < range.to);
    const pitches = notes.length ? notes.map((n) => n.pitch) : [60];
    const middle = (Math.min(...pitches) + Math.max(...pitches)) / 2;
    this.viewMiddle = middle;
    this.centreKeys(this.roll.clientHeight);
  }

  private centreKeys(measured: number): void {
    if (this.viewMiddle === null) return;
    this.viewHeight = measured;
    const height = measured || 360;
    this.scrollTop = Math.max(0, Math.min(128 * rowH - height, (127 - this.viewMiddle) * rowH - height / 2));
  }

  private index: NoteIndex = { source: null, notes: [], longest: 0 };

  notes(): Note[] {
    return this.pending ?? this.base();
  }

  // The region's notes, read once per list the window receives.
  private base(): Note[] {
    return this.visible().notes;
  }

  private visible(): NoteIndex {
    const source = this.pending ?? this.link.region();
    if (this.index.source !== source) this.index = indexNotes(source, this.pending ?? notesOf(this.link.region()));
    return this.index;
  }

  private regionNotes(): Note[] {
    return this.pending ? notesOf(this.link.region()) : this.base();
  }

  // The take this track records right now ("rec_<trackId>", its notes from
  // the take's start), shown over the roll as it grows.
  private liveTake(): Region | null {
    const id = "rec_" + this.link.trackId;
    return this.link.regions.find((r) => r.id === id && r.raw.isRecording === true) ?? null;
  }

  private controllers(): Controller[] {
    return readControllers(this.link.region()?.raw.midiControllers) ?? [];
  }

  // ---------------------------------------------------------------- geometry
  // Where the region's content tick 0 lies on the timeline (before its start
  // when the region's start was trimmed).
  private regionStart(): number {
    const r = this.link.region();
    return r ? r.startTicks - r.offsetTicks : 0;
  }

  private range(): NoteRange {
    const r = this.link.region();
    return r ? noteRangeOf(r) : { from: 0, to: 0 };
  }

  private bars(ticks: number): string {
    return formatBarsBeats(ticks + this.regionStart(), this.timeSignature);
  }

  private outsideRegion(): void {
    const range = this.range();
    this.link.say(`Draw inside the region: from ${this.bars(range.from)} up to ${this.bars(range.to)}.`);
  }

  private xOf(noteTicks: number): number {
    return keysW + ((noteTicks + this.regionStart() - this.scrollTicks) / tpb) * this.pxPerBeat;
  }

  private ticksAt(x: number): number {
    return ((x - keysW) / this.pxPerBeat) * tpb + this.scrollTicks - this.regionStart();
  }

  private yOf(pitch: number): number {
    return (127 - pitch) * rowH - this.scrollTop;
  }

  private pitchAt(y: number): number {
    return Math.max(0, Math.min(127, 127 - Math.floor((y + this.scrollTop) / rowH)));
  }

  private snapTicks(t: number): number {
    return this.snap > 0 ? Math.round(t / this.snap) * this.snap : Math.round(t);
  }

  // A place in the region's ticks put on the song's grid (the lines the roll
  // draws), which a region starting between them does not share.
  private onGrid(t: number, grid: number, to: (x: number) => number = Math.round): number {
    if (grid <= 0) return Math.round(t);
    const origin = this.regionStart();
    return Math.round(gridStep(t + origin, grid, barTicks(this.timeSignature), to).ticks - origin);
  }

  clientPoint(pitch: number, ticks: number): { x: number; y: number } {
    const rect = this.roll.getBoundingClientRect();
    return { x: rect.left + this.xOf(ticks) + 2, y: rect.top + this.yOf(pitch) + rowH / 2 };
  }

  private noteAt(x: number, y: number): Note | null {
    const pitch = this.pitchAt(y);
    const t = this.ticksAt(x);
    const list = this.notes();
    for (let i = list.length - 1; i >= 0; i--) {
      const n = list[i];
      if (n.pitch === pitch && t >= n.startTicks && t < n.startTicks + n.durationTicks) return n;
    }
    return null;
  }

  // Whether x lies on the last few pixels of the note as drawn (a third of a short one).
  private onEnd(n: Note, x: number): boolean {
    const end = this.xOf(n.startTicks + n.durationTicks);
    return x <= end && x >= end - Math.min(6, (end - this.xOf(n.startTicks)) / 3);
  }

  // ---------------------------------------------------------------- pointer
  private local(e: PointerEvent | MouseEvent, el: HTMLElement): { x: number; y: number } {
    const r = el.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  }

  private hear(pitch: number, velocity = 100): void {
    this.silence();
    this.sounding = pitch;
    void this.link.call("midi.previewNoteOn", { ...this.withTrack(), pitch, velocity });
  }

  private silence(): void {
    if (this.sounding === null) return;
    void this.link.call("midi.previewNoteOff", { ...this.withTrack(), pitch: this.sounding });
    this.sounding = null;
  }

  private rollDown(e: PointerEvent): void {
    const region = this.link.region();
    const { x, y } = this.local(e, this.roll);
    if (x < keysW) {
      this.hear(this.pitchAt(y));
      return;
    }
    if (!region) return;
    try {
      this.roll.setPointerCapture(e.pointerId);
    } catch {
      // A pointer the browser does not track (a scripted one) is followed without capture.
    }
    const hit = this.noteAt(x, y);
    if (hit) this.hear(hit.pitch, hit.velocity);
    if (this.tool === "erase") {
      if (hit) void this.sendNotes("delete", [hit], "Erase note");
      return;
    }
    if (this.tool === "split") {
      if (hit) {
        const at = this.onGrid(this.ticksAt(x), this.snap);
        if (at > hit.startTicks && at < hit.startTicks + hit.durationTicks) {
          const left = { ...hit, durationTicks: at - hit.startTicks };
          const right = { ...hit, id: newNoteId(), startTicks: at, durationTicks: hit.startTicks + hit.durationTicks - at };
          void this.sendNotes("upsert", [left, right], "Split note");
        }
      }
      return;
    }
    if (hit) {
      if (!this.selection.has(hit.id)) {
        if (!e.shiftKey) this.selection.clear();
        this.selection.add(hit.id);
        this.publishSelection();
      }
      this.drag = { kind: this.onEnd(hit, x) ? "resize" : "move", note: hit, startX: x, startY: y, moved: [] };
    } else if (this.tool === "draw") {
      const range = this.range();
      const at = this.ticksAt(x);
      if (at < range.from || at >= range.to) {
        this.outsideRegion();
        return;
      }
      const start = Math.max(range.from, this.onGrid(at, this.snap, Math.floor));
      const note: Note = { id: newNoteId(), pitch: this.pitchAt(y), startTicks: start, durationTicks: Math.min(this.snap || 240, range.to - start), velocity: 100, channel: 0 };
      this.link.say("");
      this.hear(note.pitch);
      this.pending = [...this.notes(), note];
      this.drag = { kind: "new", note, startX: x, startY: y, moved: [note] };
    } else {
      this.selection.clear();
      this.publishSelection();
    }
    this.requestDraw();
  }

  private rollMove(e: PointerEvent): void {
    const d = this.drag;
    const { x, y } = this.local(e, this.roll);
    if (!d) {
      // A note's end is taken to change its length: the pointer says so.
      const hit = this.tool === "draw" || this.tool === "select" ? this.noteAt(x, y) : null;
      this.roll.style.cursor = hit && this.onEnd(hit, x) ? "ew-resize" : "";
      return;
    }
    if (d.kind === "new") {
      // At least one step long and no longer than the region.
      const wanted = Math.max(d.note.startTicks + (this.snap || 1), this.snap > 0 ? this.onGrid(this.ticksAt(x), this.snap, Math.ceil) : this.ticksAt(x));
      const end = Math.max(d.note.startTicks + 1, Math.min(this.range().to, wanted));
      const note = { ...d.note, durationTicks: Math.round(end - d.note.startTicks) };
      d.moved = [note];
      this.pending = [...this.regionNotes(), note];
    } else if (d.kind === "move") {
      const dp = this.pitchAt(y) - this.pitchAt(d.startY);
      const base = this.regionNotes();
      const chosen = base.filter((n) => this.selection.has(n.id));
      // The notes stay inside the region together: the move stops at its edges.
      const range = this.range();
      const lo = range.from - Math.min(...chosen.map((n) => n.startTicks));
      const hi = range.to - 1 - Math.max(...chosen.map((n) => n.startTicks));
      const dt = lo <= hi ? Math.max(lo, Math.min(hi, this.snapTicks(this.ticksAt(x) - this.ticksAt(d.startX)))) : 0;
      d.moved = chosen.map((n) => ({ ...n, startTicks: n.startTicks + dt, pitch: Math.max(0, Math.min(127, n.pitch + dp)) }));
      const moved = new Map(d.moved.map((n) => [n.id, n]));
      this.pending = base.map((n) => moved.get(n.id) ?? n);
      if (!dt && !dp) d.moved = [];
    } else if (d.kind === "resize") {
      // Every chosen note grows or shrinks by as much, at least a step long
      // and not past the region's end (unless it already reached further).
      const dt = this.snapTicks(this.ticksAt(x) - this.ticksAt(d.startX));
      const base = this.regionNotes();
      const to = this.range().to;
      const chosen = base.filter((n) => this.selection.has(n.id));
      d.moved = chosen
        .map((n) => ({ ...n, durationTicks: Math.max(Math.min(this.snap || 1, n.durationTicks), Math.min(n.durationTicks + dt, Math.max(n.durationTicks, to - n.startTicks))) }))
        .filter((n, i) => n.durationTicks !== chosen[i].durationTicks);
      const resized = new Map(d.moved.map((n) => [n.id, n]));
      this.pending = base.map((n) => resized.get(n.id) ?? n);
    }
    this.requestDraw();
  }

  private async rollUp(e: PointerEvent): Promise<void> {
    this.silence();
    const d = this.drag;
    this.drag = null;
    if (this.roll.hasPointerCapture?.(e.pointerId)) this.roll.releasePointerCapture(e.pointerId);
    if (!d || !d.moved.length) {
      this.pending = null;
      this.requestDraw();
      return;
    }
    const ok = await this.sendNotes("upsert", d.moved, d.kind === "new" ? "Draw note" : d.kind === "resize" ? "Resize notes" : "Move notes");
    if (!ok) {
      this.pending = null;
      this.requestDraw();
    }
  }

  private velocityDown(e: PointerEvent): void {
    const { x, y } = this.local(e, this.velocityLane);
    const t = this.ticksAt(x);
    // The bars of a chord stand on one spot: a chosen note there is the one meant.
    const under = this.notes().filter((n) => t >= n.startTicks && t < n.startTicks + Math.max(n.durationTicks, (6 / this.pxPerBeat) * tpb));
    const hit = under.find((n) => this.selection.has(n.id)) ?? under[0];
    if (!hit) return;
    const h0 = this.velocityLane.clientHeight;
    const velocity = Math.max(1, Math.min(127, Math.round(((h0 - y) / h0) * 127)));
    const targets = this.selection.has(hit.id) ? this.notes().filter((n) => this.selection.has(n.id)) : [hit];
    void this.sendNotes("upsert", targets.map((n) => ({ ...n, velocity })), "Change velocity");
  }

  private async controllerDown(e: PointerEvent): Promise<void> {
    const region = this.link.region();
    if (!region) return;
    const { x, y } = this.local(e, this.controllerLane);
    const h0 = this.controllerLane.clientHeight;
    const frac = Math.max(0, Math.min(1, (h0 - y) / h0));
    const [type, cc] = this.controllerKind.split(":");
    const value = type === "pitchBend" ? Math.round(frac * 16383 - 8192) : Math.round(frac * 127);
    const range = this.range();
    const at = this.ticksAt(x);
    if (at < range.from || at >= range.to) {
      this.outsideRegion();
      return;
    }
    const c: Controller = { id: newNoteId(), type, value, ticks: Math.max(range.from, Math.min(range.to - 1, this.onGrid(at, this.snap))), channel: 0 };
    if (type === "cc") c.controller = Number(cc);
    await this.link.request({ op: "controllers", regionId: region.id, addControllers: [c], label: "Add controller event" });
  }

  private async sendNotes(op: "upsert" | "delete", notes: Note[], label: string, doneText = ""): Promise<boolean> {
    const region = this.link.region();
    if (!region || !notes.length) return false;
    if (op === "delete") return this.link.request({ op, regionId: region.id, noteIds: notes.map((n) => n.id), label }, doneText);
    return this.link.request({ op, regionId: region.id, midiNotes: notes, label }, doneText);
  }

  // Moves the chosen notes (all when none is chosen) to the song's grid; a
  // note the grid would push to the region's end goes to the step before it
  // instead, one it would push before the region's start to the step after.
  private async quantizeSelection(): Promise<void> {
    const range = this.range();
    const all = this.notes().filter((n) => n.startTicks >= range.from && n.startTicks < range.to);
    const chosen = this.selection.size ? all.filter((n) => this.selection.has(n.id)) : all;
    const grid = this.quantizeGrid;
    const moved = quantizeNotes(chosen, { gridTicks: grid, strength: 1, swing: 0, originTicks: this.regionStart(), barTicks: barTicks(this.timeSignature) })
      .map((n) =>
        n.startTicks >= range.to ? { ...n, startTicks: Math.max(range.from, n.startTicks - grid) }
        : n.startTicks < range.from ? { ...n, startTicks: Math.min(range.to - 1, n.startTicks + grid) }
        : n)
      .filter((n, i) => n.startTicks !== chosen[i].startTicks);
    const gridName = grids.find(([, t]) => t === grid)?.[0] ?? `${grid}-tick`;
    if (!chosen.length) this.link.say("There are no notes to quantize.");
    else if (!moved.length) this.link.say(`The notes already lie on the ${gridName} grid.`);
    else await this.sendNotes("upsert", moved, "Quantize", `Quantized ${moved.length} of ${chosen.length} notes to the ${gridName} grid.`);
  }

  // Copy, cut, paste and duplicate of notes, kept by this window: a paste
  // lands at the play head when it lies in the region, else right after the
  // notes copied; a duplicate follows the chosen notes.
  private async clipboardKey(key: string): Promise<void> {
    const chosen = this.notes().filter((n) => this.selection.has(n.id));
    if (key === "c" || key === "x" || key === "d") {
      if (!chosen.length) {
        this.link.say("Select notes first.");
        return;
      }
      const from = Math.min(...chosen.map((n) => n.startTicks));
      const span = Math.max(...chosen.map((n) => n.startTicks + n.durationTicks)) - from;
      const copied = { notes: chosen.map((n) => ({ ...n, startTicks: n.startTicks - from })), from, span };
      if (key === "d") {
        await this.placeCopies(copied.notes, from + span, "Duplicate notes");
        return;
      }
      this.noteClipboard = copied;
      if (key === "x") await this.sendNotes("delete", chosen, "Cut notes");
      else this.link.say(chosen.length === 1 ? "Copied 1 note." : `Copied ${chosen.length} notes.`);
      return;
    }
    const copied = this.noteClipboard;
    if (!copied) {
      this.link.say("Copy notes first.");
      return;
    }
    const range = this.range();
    const head = this.playTicks - this.regionStart();
    const at = head >= range.from && head < range.to ? Math.max(range.from, this.onGrid(head, this.snap, Math.floor)) : copied.from + copied.span;
    await this.placeCopies(copied.notes, at, "Paste notes");
  }

  private async placeCopies(notes: Note[], at: number, label: string): Promise<void> {
    const placed = notes.map((n) => ({ ...n, id: newNoteId(), startTicks: Math.round(at + n.startTicks) }));
    this.pending = [...this.notes(), ...placed];
    this.selection = new Set(placed.map((n) => n.id));
    this.requestDraw();
    if (!(await this.sendNotes("upsert", placed, label))) {
      this.pending = null;
      this.requestDraw();
    }
  }

  private publishSelection(): void {
    const region = this.link.region();
    if (region) void this.link.request({ op: "selection", regionId: region.id, noteIds: [...this.selection] });
  }

  private key(e: KeyboardEvent): void {
    const t = e.target as HTMLElement;
    if (t && (t.tagName === "INPUT" || t.tagName === "SELECT" || t.tagName === "TEXTAREA")) return;
    if ((e.key === "Delete" || e.key === "Backspace") && this.selection.size) {
      e.preventDefault();
      void this.sendNotes("delete", this.notes().filter((n) => this.selection.has(n.id)), "Delete notes");
    } else if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "a") {
      e.preventDefault();
      this.selection = new Set(this.notes().map((n) => n.id));
      this.publishSelection();
      this.requestDraw();
    } else if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && ["c", "x", "v", "d"].includes(e.key.toLowerCase())) {
      // The arrangement's own copy, cut, paste and duplicate would act on the
      // region around these notes (a cut would take the whole part away).
      e.preventDefault();
      void this.clipboardKey(e.key.toLowerCase());
    } else if (e.key === "q" && !e.ctrlKey) {
      e.preventDefault();
      void this.quantizeSelection();
    } else if (e.key.length === 1 || e.ctrlKey || e.key === " ") {
      // Undo, transport and the rest belong to the main page.
      e.preventDefault();
      const key = keyObject(e);
      if (e.code) this.keysHandedOver.set(e.code, key);
      void this.link.call("midiEditorWindow.forwardKey", { ...this.withTrack(), key });
    }
  }

  private releaseKey(code: string): void {
    const key = this.keysHandedOver.get(code);
    if (!key) return;
    this.keysHandedOver.delete(code);
    void this.link.call("midiEditorWindow.forwardKey", { ...this.withTrack(), key: { ...key, type: "keyup" } });
  }

  private followTransport(d: Record<string, unknown> | null): void {
    const p = d && typeof d === "object" ? (d.position as Record<string, unknown> | undefined) : undefined;
    if (!p || typeof p.ticks !== "number" || !Number.isFinite(p.ticks)) return;
    this.playTicks = p.ticks;
    const moving = (d!.isPlaying === true || d!.isRecording === true) && d!.isCountingIn !== true;
    const bpm = typeof d!.tempoBpm === "number" && d!.tempoBpm > 0 ? d!.tempoBpm : 120;
    const tpb = typeof d!.ticksPerBeat === "number" && d!.ticksPerBeat > 0 ? d!.ticksPerBeat : 960;
    this.playFrom = moving ? { ticks: p.ticks, at: performance.now(), ticksPerMs: (bpm * tpb) / 60000 } : null;
    if (this.playFrom && this.playTimer === null) {
      this.playTimer = window.setInterval(() => {
        if (!this.playFrom) {
          window.clearInterval(this.playTimer!);
          this.playTimer = null;
          return;
        }
        this.playTicks = this.playFrom.ticks + (performance.now() - this.playFrom.at) * this.playFrom.ticksPerMs;
        this.requestDraw();
      }, 50);
    }
    this.requestDraw();
  }

  // ---------------------------------------------------------------- drawing
  private requestDraw(): void {
    if (this.drawQueued) return;
    this.drawQueued = true;
    requestAnimationFrame(() => {
      this.drawQueued = false;
      this.draw();
    });
  }

  private fit(c: HTMLCanvasElement): CanvasRenderingContext2D | null {
    const w = c.clientWidth;
    const hh = c.clientHeight;
    const dpr = window.devicePixelRatio || 1;
    if (c.width !== Math.round(w * dpr) || c.height !== Math.round(hh * dpr)) {
      c.width = Math.round(w * dpr);
      c.height = Math.round(hh * dpr);
    }
    const ctx = c.getContext("2d");
    ctx?.setTransform(dpr, 0, 0, dpr, 0, 0);
    return ctx;
  }

  draw(): void {
    this.drawRoll();
    this.drawVelocity();
    this.drawControllers();
  }

  private drawRoll(): void {
    const c = this.fit(this.roll);
    if (!c) return;
    const w = this.roll.clientWidth;
    const hh = this.roll.clientHeight;
    if (hh !== this.viewHeight) this.centreKeys(hh);
    c.fillStyle = "#16181d";
    c.fillRect(0, 0, w, hh);
    const first = this.pitchAt(hh);
    const last = this.pitchAt(0);
    for (let p = first; p <= last; p++) {
      const y = this.yOf(p);
      c.fillStyle = [1, 3, 6, 8, 10].includes(p % 12) ? "#1b1e24" : "#20242b";
      c.fillRect(keysW, y, w - keysW, rowH - 1);
    }
    // Beat lines of the song's signature, each bar's first one brighter.
    const beat = (tpb * 4) / Math.max(1, this.timeSignature.denominator);
    const beatsPerBar = Math.max(1, this.timeSignature.numerator);
    for (let b = Math.floor(this.scrollTicks / beat); ; b++) {
      const x = keysW + ((b * beat - this.scrollTicks) / tpb) * this.pxPerBeat;
      if (x > w) break;
      c.fillStyle = b % beatsPerBar === 0 ? "#3a404b" : "#2a2f38";
      c.fillRect(Math.round(x), 0, 1, hh);
    }
    const region = this.link.region();
    if (region) {
      // The region's part of the grid is lighter and edged: notes go there.
      const range = this.range();
      const x0 = this.xOf(range.from);
      const x1 = this.xOf(range.to);
      c.fillStyle = "rgba(79,195,255,0.10)";
      c.fillRect(x0, 0, x1 - x0, hh);
      c.fillStyle = "rgba(79,195,255,0.55)";
      c.fillRect(Math.round(x0), 0, 1, hh);
      c.fillRect(Math.round(x1) - 1, 0, 1, hh);
    }
    const atTicks = (ticks: number) => keysW + ((ticks - this.scrollTicks) / tpb) * this.pxPerBeat;
    const take = this.liveTake();
    if (take) {
      // The take so far: a red band from its start to where it has reached, and its notes.
      const x0 = atTicks(take.startTicks);
      const x1 = atTicks(Math.max(take.startTicks, take.endTicks));
      c.fillStyle = "rgba(255,82,82,0.12)";
      c.fillRect(x0, 0, x1 - x0, hh);
      c.fillStyle = "rgba(255,82,82,0.6)";
      c.fillRect(Math.round(x0), 0, 1, hh);
      c.fillStyle = "#ff6b6b";
      for (const n of take.midiNotes ?? []) {
        if (n.pitch < first || n.pitch > last) continue;
        const nx = atTicks(take.startTicks + n.startTicks);
        c.fillRect(nx, this.yOf(n.pitch), Math.max(2, (n.durationTicks / tpb) * this.pxPerBeat - 1), rowH - 1);
      }
    }
    // Only notes on screen are drawn: a long region holds many thousands.
    const fromT = this.ticksAt(keysW);
    const toT = this.ticksAt(w);
    // One path per shade: a zoomed-out view shows thousands of notes.
    const shades = velocityShades.map(() => new Path2D());
    const chosen = new Path2D();
    const index = this.visible();
    for (let i = firstFrom(index, fromT); i < index.notes.length; i++) {
      const n = index.notes[i];
      if (n.startTicks > toT) break;
      if (n.pitch < first || n.pitch > last || n.startTicks + n.durationTicks < fromT) continue;
      const path = this.selection.has(n.id) ? chosen : shades[Math.min(7, Math.floor((n.velocity / 128) * 8))];
      path.rect(this.xOf(n.startTicks), this.yOf(n.pitch), Math.max(2, (n.durationTicks / tpb) * this.pxPerBeat - 1), rowH - 1);
    }
    shades.forEach((p, i) => {
      c.fillStyle = velocityShades[i];
      c.fill(p);
    });
    c.fillStyle = "#ffd166";
    c.fill(chosen);
    if (this.playTicks >= 0) {
      const x = atTicks(this.playTicks);
      c.fillStyle = "#35d07f";
      c.fillRect(Math.round(x), 0, 1, hh);
    }
    c.fillStyle = "#101216";
    c.fillRect(0, 0, keysW, hh);
    c.font = "9px system-ui, sans-serif";
    c.textBaseline = "middle";
    for (let p = first; p <= last; p++) {
      const y = this.yOf(p);
      const black = [1, 3, 6, 8, 10].includes(p % 12);
      c.fillStyle = black ? "#2b2e35" : "#d8dbe0";
      c.fillRect(0, y, keysW - 2, rowH - 1);
      const label = this.keyLabel(p);
      if (label) {
        c.fillStyle = black ? "#d8dbe0" : "#20242b";
        c.fillText(label.slice(0, 12), 3, y + rowH / 2);
      }
    }
  }

  // A drum lane is named by the track's instrument where it names the note.
  private keyLabel(p: number): string {
    if (this.drums) return this.link.context?.noteNames[p] ?? drumNames[p] ?? "";
    return p % 12 === 0 || (this.pxPerBeat > 0 && rowH >= 10) ? noteName(p, this.flats, this.displayTranspose) : "";
  }

  private drawVelocity(): void {
    const c = this.fit(this.velocityLane);
    if (!c) return;
    const w = this.velocityLane.clientWidth;
    const hh = this.velocityLane.clientHeight;
    c.fillStyle = "#16181d";
    c.fillRect(0, 0, w, hh);
    const fromT = this.ticksAt(keysW);
    const toT = this.ticksAt(w);
    const bars = new Path2D();
    const chosen = new Path2D();
    const index = this.visible();
    for (let i = firstFrom(index, fromT); i < index.notes.length; i++) {
      const n = index.notes[i];
      if (n.startTicks > toT) break;
      const bh = (n.velocity / 127) * (hh - 2);
      (this.selection.has(n.id) ? chosen : bars).rect(this.xOf(n.startTicks), hh - bh, 3, bh);
    }
    c.fillStyle = "#4fc3ff";
    c.fill(bars);
    c.fillStyle = "#ffd166";
    c.fill(chosen);
  }

  private drawControllers(): void {
    const c = this.fit(this.controllerLane);
    if (!c) return;
    const w = this.controllerLane.clientWidth;
    const hh = this.controllerLane.clientHeight;
    c.fillStyle = "#16181d";
    c.fillRect(0, 0, w, hh);
    const [type, cc] = this.controllerKind.split(":");
    c.fillStyle = "#ffaa28";
    for (const e of this.controllers()) {
      if (e.type !== type || (type === "cc" && e.controller !== Number(cc))) continue;
      const frac = type === "pitchBend" ? (e.value + 8192) / 16383 : e.value / 127;
      const x = this.xOf(e.ticks);
      c.fillRect(x - 1, hh - frac * (hh - 2) - 1, 3, 3);
      c.fillRect(x, hh - frac * (hh - 2), 1, frac * (hh - 2));
    }
  }
}

export async function mountMidiEditor(ctx: SurfaceContext): Promise<void> {
  const page = new MidiEditorPage(ctx);
  await page.start();
  page.draw();
}
