// The lanes under the tracks: each shown lane takes space beneath its
// track's row, its header (target, value, bypass, height, delete) in the
// track list and its canvas in the timeline, so both scroll with the rows and
// zoom with the timeline. Points are added, moved, selected, drawn and typed
// in the canvas; every finished edit is one commit of the whole lane.
import { gridStep, snapTicks } from "../editing/snap";
import { shortcutFor } from "../shell/shortcuts";
import { masterTrackId, ticksPerBeat, type Track } from "../state/model";
import type { Store } from "../state/store";
import { fitCanvas, h, setText, toggleClass, icon } from "../ui/dom";
import { dbToFader, faderToDb } from "../ui/mixer";
import type { PlayheadClock } from "../ui/playhead";
import type { Timeline } from "../ui/timeline";
import { curveToDb, isDecibelTarget, laneCurve, sortedPoints, valueAt } from "./laneEval";
import {
  addPoint,
  copyPoints,
  deletePoints,
  movePoint,
  parseTypedValue,
  pastePoints,
  point,
  replaceRange,
  tidyValue,
  unitKey,
  type CopiedPoints,
} from "./laneEdit";
import type { LaneStore } from "./laneStore";
import { laneTrackId, sameTarget } from "./laneTargets";
import { thinPoints } from "./laneThin";
import type { AutomationLane, AutomationMode, AutomationTarget, AutomationTargetInfo } from "./laneTypes";
import { modeLabels } from "./window/windowState";

export type LaneTool = "edit" | "pencil" | "line";

const laneHeights = [48, 64, 96, 128];
const pad = 6;
const hitPx = 6;
const dragPx = 4;

export interface LaneViewDeps {
  lanes: LaneStore;
  store: Store;
  timeline: Timeline;
  clock: PlayheadClock;
  setMode(trackId: string, mode: AutomationMode): Promise<boolean>;
  setTrim(trackId: string, trim: boolean): Promise<boolean>;
  snapEnabled?: () => boolean;
  // The track headers' list, where the lane headers go under each track.
  trackList?: HTMLElement;
  // Adds a parameter to its insert's automation-enabled ones in the engine.
  enableInsertParameter?(insertId: string, parameterId: string): Promise<boolean>;
}

// Where a value sits in a lane, 0 at the bottom and 1 at the top.
export function valueToNorm(info: AutomationTargetInfo, value: number): number {
  if (isDecibelTarget(info.target)) return dbToFader(value);
  const span = info.max - info.min;
  return span > 0 ? Math.max(0, Math.min(1, (value - info.min) / span)) : 0;
}

export function normToValue(info: AutomationTargetInfo, norm: number): number {
  const n = Math.max(0, Math.min(1, norm));
  if (isDecibelTarget(info.target)) return tidyValue(info, faderToDb(n));
  return tidyValue(info, info.min + n * (info.max - info.min));
}

interface Drag {
  laneId: string;
  kind: "move" | "band" | "pencil" | "line" | "pending";
  startX: number;
  startY: number;
  index: number;
  startValue: number;
  preview: AutomationLane | null;
  band: { x0: number; y0: number; x1: number; y1: number } | null;
  drawn: { ticks: number; value: number }[];
}

class LaneRow {
  // The header beside the lane, in the track list.
  readonly el: HTMLElement;
  // The lane itself, laid over the timeline under its track's regions.
  readonly strip: HTMLElement;
  readonly canvas: HTMLCanvasElement;
  readonly label: HTMLElement;
  readonly readout: HTMLElement;
  readonly bypass: HTMLButtonElement;
  lane: AutomationLane;
  // Content y of the lane's top and what the strip was last moved to.
  top = 0;
  placedAt = NaN;

  constructor(lane: AutomationLane, view: LaneView) {
    this.lane = lane;
    this.canvas = h("canvas", { class: "lane-canvas", tabindex: 0, "data-testid": "lane-canvas", "aria-label": "Automation lane: click to add a point, drag a point to move it" });
    this.label = h("span", { class: "lane-label", "data-testid": "lane-label" });
    this.readout = h("span", { class: "lane-readout", "data-testid": "lane-readout" });
    this.bypass = h("button", { class: "lane-btn", type: "button", title: "Bypass: the lane stays but drives nothing", "data-testid": "lane-bypass" }, "Bypass");
    this.bypass.addEventListener("click", () => void view.lanes.setBypass(this.lane.id, !this.lane.bypassed));
    const height = h("button", { class: "lane-btn", type: "button", title: "Lane height", "aria-label": "Lane height", "data-testid": "lane-height" }, icon("height"));
    height.addEventListener("click", () => view.cycleHeight(this.lane.id));
    const remove = h("button", { class: "lane-btn", type: "button", title: "Delete the lane", "aria-label": "Delete the lane", "data-testid": "lane-delete" }, icon("close"));
    remove.addEventListener("click", () => void view.deleteLane(this.lane.id));
    this.el = h("div", { class: "lane-row", "data-testid": "lane-row" }, h("div", { class: "lane-header" }, this.label, this.readout), h("div", { class: "lane-header lane-actions" }, this.bypass, height, remove));
    this.strip = h("div", { class: "lane-strip", "data-testid": "lane-strip" }, this.canvas);
    view.wireCanvas(this);
  }

  update(lane: AutomationLane, info: AutomationTargetInfo): void {
    this.lane = lane;
    this.el.dataset.laneId = lane.id;
    this.strip.dataset.laneId = lane.id;
    const px = `${laneHeightOf(lane)}px`;
    this.el.style.height = px;
    this.strip.style.height = px;
    setText(this.label, info.label);
    toggleClass(this.el, "bypassed", lane.bypassed);
    toggleClass(this.bypass, "active", lane.bypassed);
    this.bypass.setAttribute("aria-pressed", String(lane.bypassed));
  }
}

// The bar above a track's lanes: its mode, trim and the menu of targets.
const barHeight = 24;

function laneHeightOf(lane: AutomationLane): number {
  const v = Number(lane.height);
  return Number.isFinite(v) && v >= 32 && v <= 400 ? v : 64;
}

export class LaneView {
  // The tool buttons, shown while any lanes are: placed by the caller.
  readonly tools: HTMLElement;
  readonly lanes: LaneStore;
  tool: LaneTool = "edit";
  // The tracks whose lanes show: none, some, or every track.
  private open: Set<string> | "all" = new Set();
  // Lanes chosen from the target menu that have no point yet: shown, not sent.
  private readonly drafts = new Map<string, AutomationLane>();
  private readonly rows = new Map<string, LaneRow>();
  // The lane canvases, laid over the timeline's rows.
  private readonly strips = h("div", { class: "lane-strips", "data-testid": "lane-strips" });
  private readonly toolButtons = new Map<LaneTool, HTMLButtonElement>();
  private width = 0;
  private viewHeight = 0;
  private drag: Drag | null = null;
  private copied: CopiedPoints | null = null;
  private shownKey = "";
  private shownMemo: { key: string; state: Record<string, unknown> } | null = null;
  private placeQueued = false;
  private placeRetries = 0;
  private editor: HTMLInputElement | null = null;
  // Header spaces filled last time, to empty those of tracks no longer open.
  private filledSlots = new Set<HTMLElement>();

  constructor(private readonly deps: LaneViewDeps) {
    this.lanes = deps.lanes;
    this.tools = h("div", { class: "lane-tools", role: "group", "aria-label": "Automation tools", hidden: true });
    for (const [tool, label, title] of [
      ["edit", "Edit", "Click adds a point, drag moves it, drag across selects"],
      ["pencil", "Pencil", "Draw freehand"],
      ["line", "Line", "Draw a straight line"],
    ] as const) {
      const b = h("button", { class: "lane-btn", type: "button", title, "data-testid": `lane-tool-${tool}` }, label);
      b.addEventListener("click", () => this.setTool(tool));
      this.toolButtons.set(tool, b);
      this.tools.append(b);
    }
    this.setTool("edit");
    (deps.timeline.lanesCanvas.parentElement ?? deps.timeline.el).append(this.strips);
    new ResizeObserver((entries) => {
      for (const e of entries) {
        this.width = e.contentRect.width;
        this.viewHeight = e.contentRect.height;
      }
      this.draw();
    }).observe(this.strips);
    // Drawn with the timeline, so scrolling, zooming and the play head move both.
    deps.timeline.laneLayers.push(() => this.draw());
    deps.lanes.subscribe(() => this.sync());
    deps.lanes.onShown = (lane) => this.showTrack(lane.trackId);
    deps.store.subscribe(() => this.sync());
  }

  setTool(tool: LaneTool): void {
    this.tool = tool;
    for (const [t, b] of this.toolButtons) toggleClass(b, "active", t === tool);
  }

  // A: the selected track's lanes on or off; Shift+A: every track's.
  toggleSelected(): void {
    const id = this.deps.store.get().selectedTrackId;
    if (!id) {
      this.deps.store.notify("info", "Select a track to show its automation.");
      return;
    }
    const open = this.open === "all" ? new Set(this.userTrackIds()) : new Set(this.open);
    if (open.has(id)) open.delete(id);
    else open.add(id);
    this.open = open;
    this.restructure();
  }

  // Which tracks show their lanes, as the session's view keeps it: the same
  // object while that is unchanged.
  shownState(): Record<string, unknown> {
    const value = this.open === "all" ? "all" : [...this.open].sort();
    const key = JSON.stringify(value);
    if (!this.shownMemo || this.shownMemo.key !== key) this.shownMemo = { key, state: { automationLanes: value } };
    return this.shownMemo.state;
  }

  // A session opens with the lanes its view shows (none when it names none).
  restoreShown(view: Record<string, unknown>): void {
    const v = view.automationLanes;
    this.open = v === "all" ? "all" : new Set(Array.isArray(v) ? v.filter((id): id is string => typeof id === "string") : []);
    this.restructure();
  }

  toggleAll(): void {
    this.open = this.open === "all" ? new Set() : "all";
    this.restructure();
  }

  showTrack(trackId: string): void {
    if (this.open !== "all") this.open.add(trackId);
    this.restructure();
  }

  private userTrackIds(): string[] {
    return this.deps.store.get().tracks.map(laneTrackId);
  }

  private isOpen(trackId: string): boolean {
    return this.open === "all" || this.open.has(trackId);
  }

  // Edits sent but not yet answered: the next edit builds on them, so quick
  // clicks never lose a point to an answer still on its way.
  private readonly sent = new Map<string, AutomationLane>();

  private laneOf(id: string): AutomationLane | undefined {
    return this.sent.get(id) ?? this.lanes.lane(id) ?? this.drafts.get(id);
  }

  private infoOf(lane: AutomationLane): AutomationTargetInfo {
    return this.lanes.infoFor(lane.trackId, lane.target) ?? { target: lane.target, group: "track", label: String(lane.name ?? lane.target.parameterId), min: 0, max: 1, resolution: 0.005, format: (v) => v.toFixed(2) };
  }

  // ------------------------------------------------------------ structure
  // What can be automated changed (an insert parameter enabled, say).
  refresh(): void {
    this.insertsSeen++;
    this.restructure();
  }

  // The targets a track offers change with its channels, its sends and its
  // inserts, not with every push of its fader: worked out again only then.
  private insertsSeen = 0;
  private readonly labelCache = new Map<string, { channels: number; sends: unknown; inserts: number; text: string }>();

  private targetLabels(t: Track): string {
    const id = laneTrackId(t);
    const sends = this.deps.store.get().sends;
    const held = this.labelCache.get(id);
    if (held && held.channels === t.channelCount && held.sends === sends && held.inserts === this.insertsSeen) return held.text;
    const text = this.lanes.targetsOf(id).map((i) => i.label).join("|");
    this.labelCache.set(id, { channels: t.channelCount, sends, inserts: this.insertsSeen, text });
    return text;
  }

  // The space in the track list where a track's lane headers go.
  private slotOf(trackId: string): HTMLElement | null {
    return this.deps.trackList?.querySelector<HTMLElement>(`.track-lanes[data-track-id="${CSS.escape(trackId)}"]`) ?? null;
  }

  // Bumped when the open tracks, the drafts or the targets change; with it,
  // the track and send lists and the lanes as they were, nothing shown can
  // differ (most store changes are the transport or meters).
  private structure = 0;
  private synced: { tracks: unknown; sends: unknown; version: number; structure: number } | null = null;

  private restructure(): void {
    this.structure++;
    this.sync();
  }

  private sync(): void {
    const s = this.deps.store.get();
    // Behind the mixer the lanes wait: showing the arrangement again is a
    // change of the store, which brings them up to date.
    if (s.view !== "arrange") return;
    const from = { tracks: s.tracks, sends: s.sends, version: this.lanes.version, structure: this.structure };
    const was = this.synced;
    if (was && was.tracks === from.tracks && was.sends === from.sends && was.version === from.version && was.structure === from.structure) return;
    this.synced = from;
    for (const [id, d] of this.drafts) if (this.lanes.lane(id) || !s.tracks.some((t) => t.id === d.trackId || (d.trackId === masterTrackId && t.type === "master"))) this.drafts.delete(id);
    const tracks = s.tracks.filter((t) => this.isOpen(laneTrackId(t)));
    const openIds = new Set(tracks.map((t) => t.id));
    // Point edits and selections redraw the canvases; only a change of what
    // the rows and bars show rebuilds them (a rebuild takes the keyboard focus).
    const key = JSON.stringify([
      tracks.map((t) => [t.id, t.name, t.automationMode, t.automationTrim, t.channelCount, this.targetLabels(t)]),
      this.lanes.lanes().map((l) => [l.id, l.trackId, this.lanes.isShown(l.id), l.bypassed, l.height]),
      [...this.drafts.values()].map((d) => [d.id, d.height]),
      // Only the open tracks' sends show (in their target menus and lanes).
      s.sends.filter((x) => openIds.has(x.sourceTrackId)).map((x) => [x.id, x.sourceTrackId, x.destinationTrackId]),
    ]);
    if (key === this.shownKey) return;
    this.shownKey = key;
    this.tools.hidden = tracks.length === 0;
    const kept = new Set<string>();
    const strips: HTMLElement[] = [];
    const extras = new Map<string, number>();
    const filled = new Set<HTMLElement>();
    const focused = document.activeElement instanceof HTMLElement && document.activeElement.closest(".lane-strip, .track-lanes") ? document.activeElement : null;
    let unplaced = false;
    for (const t of tracks) {
      const trackId = laneTrackId(t);
      const children: HTMLElement[] = [this.trackBar(t, trackId)];
      let offset = barHeight;
      const lanes = [...this.lanes.lanes(trackId).filter((l) => this.lanes.isShown(l.id)), ...[...this.drafts.values()].filter((d) => d.trackId === trackId)];
      for (const lane of lanes) {
        let row = this.rows.get(lane.id);
        if (!row) {
          row = new LaneRow(lane, this);
          this.rows.set(lane.id, row);
        }
        row.update(lane, this.infoOf(lane));
        row.top = offset;
        offset += laneHeightOf(lane);
        kept.add(lane.id);
        children.push(row.el);
        strips.push(row.strip);
      }
      extras.set(trackId, offset);
      const slot = this.slotOf(trackId);
      if (!slot) {
        unplaced = true;
        continue;
      }
      filled.add(slot);
      slot.style.height = `${offset}px`;
      // Moving a header out and back would take the keyboard focus from it.
      const now = slot.children;
      if (now.length !== children.length || children.some((c, i) => now[i] !== c)) slot.replaceChildren(...children);
    }
    for (const slot of this.filledSlots)
      if (!filled.has(slot)) {
        slot.replaceChildren();
        slot.style.height = "";
      }
    this.filledSlots = filled;
    // A track whose header row is not made yet (the rows follow the same
    // change, as when a session opens) gets its lanes once the row is there:
    // looked for again in the next frames, and at any later change.
    if (unplaced) {
      this.synced = null;
      this.shownKey = "";
      if (this.placeRetries < 30 && !this.placeQueued) {
        this.placeQueued = true;
        this.placeRetries++;
        requestAnimationFrame(() => {
          this.placeQueued = false;
          this.sync();
        });
      }
    } else this.placeRetries = 0;
    for (const id of [...this.rows.keys()]) if (!kept.has(id)) this.rows.delete(id);
    const now = this.strips.children;
    if (now.length !== strips.length || strips.some((c, i) => now[i] !== c)) {
      this.strips.replaceChildren(...strips);
      for (const row of this.rows.values()) row.placedAt = NaN;
    }
    if (focused && !focused.isConnected) focused.blur();
    else if (focused && document.activeElement !== focused) focused.focus({ preventScroll: true });
    this.deps.timeline.rows.setExtras(extras);
    this.draw();
  }

  private trackBar(t: Track, trackId: string): HTMLElement {
    const mode = h("select", { class: "lane-mode", "data-testid": "automation-mode", title: "Automation mode", "aria-label": `Automation mode of ${t.name}` });
    for (const m of Object.keys(modeLabels) as AutomationMode[]) mode.append(h("option", { value: m }, modeLabels[m]));
    mode.value = t.automationMode in modeLabels ? t.automationMode : "read";
    mode.addEventListener("change", async () => {
      const ok = await this.deps.setMode(trackId, mode.value as AutomationMode);
      if (!ok) mode.value = t.automationMode;
    });
    const trim = h("input", { type: "checkbox", "data-testid": "automation-trim", "aria-label": `Automation trim of ${t.name}` });
    trim.checked = t.automationTrim;
    trim.addEventListener("change", async () => {
      if (!(await this.deps.setTrim(trackId, trim.checked))) trim.checked = t.automationTrim;
    });
    const menu = h("select", { class: "lane-target-menu", "data-testid": "lane-target-menu", "aria-label": `Show a lane of ${t.name}` });
    menu.append(h("option", { value: "" }, "Show lane…"));
    this.lanes.readParameterNames(trackId);
    const targets = this.lanes.targetsOf(trackId);
    // Plug-in parameters are grouped by insert, each under its slot and name.
    const groups = new Map<string, HTMLElement>();
    targets.forEach((info, i) => {
      const lane = this.lanes.laneFor(trackId, info.target);
      const shown = lane ? " (shown)" : "";
      if (info.group === "inserts" && info.menuGroup) {
        let group = groups.get(info.menuGroup);
        if (!group) {
          group = h("optgroup", { label: "Plug-in " + info.menuGroup, "data-testid": "lane-menu-insert" });
          groups.set(info.menuGroup, group);
          menu.append(group);
        }
        group.append(h("option", { value: String(i), "data-insert-id": info.target.insertId ?? "", "data-parameter-id": info.target.parameterId }, (info.menuLabel ?? info.label) + shown));
      } else menu.append(h("option", { value: String(i) }, `${info.group === "track" ? "" : info.group === "sends" ? "Send · " : "Plug-in · "}${info.label}${shown}`));
    });
    menu.addEventListener("change", () => {
      const info = targets[Number(menu.value)];
      menu.value = "";
      if (!info) return;
      this.showTarget(trackId, info.target);
      // A parameter given a lane is enabled for automation, so its plug-in's gestures write there too.
      if (info.group === "inserts" && info.enabled === false && info.target.insertId) void this.deps.enableInsertParameter?.(info.target.insertId, info.target.parameterId);
    });
    // The master has no row of its own above its lanes: its bar names it.
    const name = t.type === "master" ? h("span", { class: "lane-track-name" }, t.name) : null;
    const bar = h("div", { class: "lane-track-bar", "data-testid": "lane-track-bar", "data-track-id": trackId }, mode, h("label", { class: "lane-trim", title: "Trim: writing adjusts the lane by the control's change" }, trim, "Trim"), menu);
    if (name) bar.prepend(name);
    bar.style.height = `${barHeight}px`;
    return bar;
  }

  // Shows the lane of a target, making a new (unsent) lane when there is none.
  showTarget(trackId: string, target: AutomationTarget): AutomationLane {
    const existing = this.lanes.laneFor(trackId, target) ?? [...this.drafts.values()].find((d) => d.trackId === trackId && sameTarget(d.target, target));
    if (existing) {
      if (this.lanes.lane(existing.id)) this.lanes.setShown(existing.id, true);
      this.showTrack(trackId);
      return existing;
    }
    const lane = this.lanes.createLane(trackId, target);
    this.drafts.set(lane.id, lane);
    this.showTrack(trackId);
    return lane;
  }

  async deleteLane(laneId: string): Promise<void> {
    if (this.drafts.delete(laneId)) return this.restructure();
    await this.lanes.remove(laneId);
  }

  cycleHeight(laneId: string): void {
    const lane = this.laneOf(laneId);
    if (!lane) return;
    const now = laneHeightOf(lane);
    const next = laneHeights[(laneHeights.findIndex((x) => x >= now) + 1) % laneHeights.length];
    const changed = { ...lane, height: next };
    if (this.drafts.has(laneId)) {
      this.drafts.set(laneId, changed);
      this.restructure();
    } else void this.lanes.commit(changed, "Lane height");
  }

  private commit(lane: AutomationLane, label: string): Promise<boolean> {
    this.sent.set(lane.id, lane);
    this.draw();
    const ok = this.lanes.commit(lane, label);
    void ok.then(() => {
      // A refusal shows the lane the engine kept; a later edit stays in front.
      if (this.sent.get(lane.id) === lane) this.sent.delete(lane.id);
      this.draw();
    });
    return ok;
  }

  // ------------------------------------------------------------ geometry
  private ticksAt(x: number, snap: boolean): number {
    const t = this.deps.timeline;
    const ticks = t.xToTicks(x);
    if (!snap || (this.deps.snapEnabled && !this.deps.snapEnabled())) return Math.max(0, Math.round(ticks));
    const step = gridStep(t.pixelsPerBeat, this.deps.store.get().transport.timeSignature, false);
    return snapTicks(ticks, step, [], 0);
  }

  private toMillis = (ticks: number): number => (ticks / ticksPerBeat) * (60000 / Math.max(1, this.deps.store.get().transport.tempoBpm || 120));

  private yOf(info: AutomationTargetInfo, value: number, height: number): number {
    return pad + (1 - valueToNorm(info, value)) * (height - 2 * pad);
  }

  private normAt(y: number, height: number): number {
    return 1 - (y - pad) / Math.max(1, height - 2 * pad);
  }

  private hit(lane: AutomationLane, info: AutomationTargetInfo, x: number, y: number, height: number): number {
    const t = this.deps.timeline;
    let best = -1;
    let bestD = hitPx * hitPx + 1;
    lane.points.forEach((p, i) => {
      const dx = t.ticksToX(p.position.ticks) - x;
      if (Math.abs(dx) > hitPx) return;
      const dy = this.yOf(info, p.value, height) - y;
      const d = dx * dx + dy * dy;
      if (d < bestD) {
        bestD = d;
        best = i;
      }
    });
    return best;
  }

  // ------------------------------------------------------------ input
  wireCanvas(row: LaneRow): void {
    const c = row.canvas;
    const local = (e: PointerEvent | MouseEvent) => {
      const r = c.getBoundingClientRect();
      return { x: e.clientX - r.left, y: e.clientY - r.top, height: r.height };
    };
    c.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      // The lanes box does not scroll: focus must not try to bring the lane into view.
      c.focus({ preventScroll: true });
      const lane = this.laneOf(row.lane.id);
      if (!lane) return;
      const sorted = { ...lane, points: sortedOnce(lane) };
      const info = this.infoOf(lane);
      const { x, y, height } = local(e);
      c.setPointerCapture(e.pointerId);
      const d: Drag = { laneId: lane.id, kind: "pending", startX: x, startY: y, index: -1, startValue: 0, preview: null, band: null, drawn: [] };
      if (this.tool === "pencil") {
        d.kind = "pencil";
        d.drawn.push({ ticks: this.ticksAt(x, false), value: normToValue(info, this.normAt(y, height)) });
      } else if (this.tool === "line") {
        d.kind = "line";
      } else {
        const index = this.hit(sorted, info, x, y, height);
        if (index >= 0) {
          d.kind = "move";
          d.index = index;
          d.startValue = sorted.points[index].value;
          const selected = this.lanes.selectedPoints(lane.id);
          if (e.shiftKey || e.ctrlKey) this.lanes.setSelectedPoints(lane.id, selected.includes(index) ? selected.filter((i) => i !== index) : [...selected, index]);
          else if (!selected.includes(index)) this.lanes.setSelectedPoints(lane.id, [index]);
        }
      }
      this.drag = d;
      this.draw();
    });
    c.addEventListener("pointermove", (e) => {
      const d = this.drag;
      if (!d || d.laneId !== row.lane.id) return;
      const lane = this.laneOf(d.laneId);
      if (!lane) return;
      const info = this.infoOf(lane);
      const { x, y, height } = local(e);
      const far = Math.abs(x - d.startX) > dragPx || Math.abs(y - d.startY) > dragPx;
      if (d.kind === "pending" && far) d.kind = "band";
      if (d.kind === "band") d.band = { x0: d.startX, y0: d.startY, x1: x, y1: y };
      else if (d.kind === "move" && far) {
        const sorted = { ...lane, points: sortedOnce(lane) };
        // Shift moves the value a tenth as far, for fine settings.
        const value = e.shiftKey ? tidyValue(info, d.startValue + (normToValue(info, this.normAt(y, height)) - normToValue(info, this.normAt(d.startY, height))) * 0.1) : normToValue(info, this.normAt(y, height));
        d.preview = movePoint(sorted, d.index, this.ticksAt(x, !e.altKey), value, this.toMillis);
      } else if (d.kind === "pencil") {
        d.drawn.push({ ticks: this.ticksAt(x, false), value: normToValue(info, this.normAt(y, height)) });
        d.preview = this.pencilLane(lane, info, d.drawn);
      } else if (d.kind === "line") {
        d.preview = this.lineLane(lane, info, d, x, y, height, !e.altKey);
      }
      this.draw();
    });
    const finish = (e: PointerEvent, cancelled: boolean) => {
      const d = this.drag;
      if (!d || d.laneId !== row.lane.id) return;
      this.drag = null;
      const lane = this.laneOf(d.laneId);
      if (!lane || cancelled) return this.draw();
      const info = this.infoOf(lane);
      const { x, y, height } = local(e);
      if (d.kind === "pending") {
        const added = addPoint(lane, point(this.ticksAt(x, !e.altKey), normToValue(info, this.normAt(y, height)), this.toMillis));
        this.lanes.setSelectedPoints(lane.id, []);
        void this.commit(added.lane, "Add automation point");
      } else if (d.kind === "band" && d.band) {
        const t = this.deps.timeline;
        const [x0, x1] = [Math.min(d.band.x0, d.band.x1), Math.max(d.band.x0, d.band.x1)];
        const [y0, y1] = [Math.min(d.band.y0, d.band.y1), Math.max(d.band.y0, d.band.y1)];
        const sorted = sortedPoints(lane.points);
        const inside: number[] = [];
        sorted.forEach((p, i) => {
          const px = t.ticksToX(p.position.ticks);
          const py = this.yOf(info, p.value, height);
          if (px >= x0 && px <= x1 && py >= y0 && py <= y1) inside.push(i);
        });
        this.lanes.setSelectedPoints(lane.id, inside);
      } else if (d.preview) {
        const label = d.kind === "move" ? "Move automation point" : d.kind === "pencil" ? "Draw automation" : "Draw automation line";
        void this.commit(d.preview, label);
      }
      this.draw();
    };
    c.addEventListener("pointerup", (e) => finish(e, false));
    c.addEventListener("pointercancel", (e) => finish(e, true));
    c.addEventListener("dblclick", (e) => {
      const lane = this.laneOf(row.lane.id);
      if (!lane) return;
      const info = this.infoOf(lane);
      const { x, y, height } = local(e);
      const sorted = { ...lane, points: sortedOnce(lane) };
      const index = this.hit(sorted, info, x, y, height);
      if (index >= 0) this.typeValue(row, sorted, info, index, x, y);
    });
    c.addEventListener("keydown", (e) => {
      const s = shortcutFor(e, "editing");
      if (!s || !["deleteSelected", "copy", "paste", "selectAll"].includes(s.id)) return;
      e.preventDefault();
      e.stopPropagation();
      this.laneKey(row.lane.id, s.id);
    });
  }

  private laneKey(laneId: string, id: string): void {
    const lane = this.laneOf(laneId);
    if (!lane) return;
    const sorted = { ...lane, points: sortedOnce(lane) };
    const selected = this.lanes.selectedPoints(laneId);
    if (id === "selectAll") return this.lanes.setSelectedPoints(laneId, sorted.points.map((_, i) => i));
    if (id === "deleteSelected" && selected.length) {
      this.lanes.setSelectedPoints(laneId, []);
      void this.commit(deletePoints(sorted, selected), selected.length > 1 ? "Delete automation points" : "Delete automation point");
    } else if (id === "copy" && selected.length) {
      this.copied = copyPoints(sorted, selected);
    } else if (id === "paste" && this.copied) {
      if (this.copied.valueKey !== unitKey(lane)) {
        this.deps.store.notify("warning", "Those points belong to a lane of another kind.");
        return;
      }
      const at = this.ticksAt(this.deps.timeline.ticksToX(this.deps.clock.now().ticks), true);
      void this.commit(pastePoints(sorted, this.copied, at, this.toMillis), "Paste automation points");
    }
  }

  private typeValue(row: LaneRow, lane: AutomationLane, info: AutomationTargetInfo, index: number, x: number, y: number): void {
    this.editor?.remove();
    const p = lane.points[index];
    const input = h("input", { class: "lane-value-input", type: "text", value: info.format(p.value), "data-testid": "lane-value-input", "aria-label": `Value of the point (${info.label})` });
    input.style.left = `${Math.max(0, x - 30)}px`;
    input.style.top = `${Math.max(0, y - 12)}px`;
    this.editor = input;
    let done = false;
    const close = (apply: boolean) => {
      if (done) return;
      done = true;
      const text = input.value;
      input.remove();
      if (this.editor === input) this.editor = null;
      if (!apply) return;
      const value = parseTypedValue(info, text);
      if (value === null) {
        this.deps.store.notify("warning", `"${text}" is not a value for ${info.label}.`);
        return;
      }
      const points = lane.points.slice();
      points[index] = { ...points[index], value };
      void this.commit({ ...lane, points }, "Set automation value");
    };
    input.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Enter") close(true);
      if (e.key === "Escape") close(false);
    });
    input.addEventListener("blur", () => close(true));
    row.strip.append(input);
    input.focus({ preventScroll: true });
    input.select();
  }

  private pencilLane(lane: AutomationLane, info: AutomationTargetInfo, drawn: { ticks: number; value: number }[]): AutomationLane {
    const pts = drawn.map((d) => point(d.ticks, d.value, this.toMillis));
    const ordered = sortedPoints(pts);
    const thinned = thinPoints(ordered, info.resolution, { decibels: isDecibelTarget(info.target) });
    const ticks = ordered.map((p) => p.position.ticks);
    return replaceRange(lane, Math.min(...ticks), Math.max(...ticks), thinned);
  }

  private lineLane(lane: AutomationLane, info: AutomationTargetInfo, d: Drag, x: number, y: number, height: number, snap: boolean): AutomationLane {
    const a = point(this.ticksAt(d.startX, snap), normToValue(info, this.normAt(d.startY, height)), this.toMillis);
    const b = point(this.ticksAt(x, snap), normToValue(info, this.normAt(y, height)), this.toMillis);
    return replaceRange(lane, a.position.ticks, b.position.ticks, a.position.ticks === b.position.ticks ? [b] : [a, b]);
  }

  // ------------------------------------------------------------ drawing
  draw(): void {
    if (this.width <= 0 || this.rows.size === 0) return;
    const play = this.deps.clock.now().ticks;
    const layout = this.deps.timeline.rows;
    const scroll = this.deps.timeline.scrollTopPx;
    for (const row of this.rows.values()) {
      const lane = this.drag?.laneId === row.lane.id && this.drag.preview ? this.drag.preview : (this.laneOf(row.lane.id) ?? row.lane);
      const height = laneHeightOf(lane);
      const y = layout.lanesTop(lane.trackId) + row.top - scroll;
      if (!Number.isFinite(y)) continue;
      if (y !== row.placedAt) {
        row.strip.style.transform = `translateY(${y}px)`;
        row.placedAt = y;
      }
      // Lanes scrolled out of sight are left as they are.
      if (y + height < 0 || y > this.viewHeight) continue;
      const info = this.infoOf(lane);
      const c = fitCanvas(row.canvas, this.width, height);
      if (!c) continue;
      this.drawLane(c, lane, info, height);
      const v = valueAt(lane, play);
      setText(row.readout, v === undefined ? "" : info.format(v));
    }
  }

  private drawLane(c: CanvasRenderingContext2D, lane: AutomationLane, info: AutomationTargetInfo, height: number): void {
    const width = this.width;
    const t = this.deps.timeline;
    c.fillStyle = lane.bypassed ? "#15161a" : "#1a1d23";
    c.fillRect(0, 0, width, height);
    c.fillStyle = "#2a2e36";
    c.fillRect(0, height - 1, width, 1);
    const curve = laneCurve(lane);
    if (!curve) return;
    const { times, values } = curve;
    const n = times.length;
    const dB = isDecibelTarget(lane.target);
    const yOfCurve = (v: number) => this.yOf(info, dB ? curveToDb(v) : v, height);
    // Where each point sits, worked out once per lane rather than every frame.
    const norm = normsOf(values, info, dB);
    const span = height - 2 * pad;
    const yAt = (i: number) => pad + (1 - norm[i]) * span;
    const t0 = t.xToTicks(0);
    const t1 = t.xToTicks(width);
    // The points on screen, with one on each side to draw the lines in.
    let lo = 0;
    let hi = n - 1;
    {
      let a = 0;
      let b = n - 1;
      while (a < b) {
        const m = (a + b + 1) >> 1;
        if (times[m] <= t0) a = m;
        else b = m - 1;
      }
      lo = a;
      a = lo;
      b = n - 1;
      while (a < b) {
        const m = (a + b) >> 1;
        if (times[m] >= t1) b = m;
        else a = m + 1;
      }
      hi = a;
    }
    c.strokeStyle = lane.bypassed ? "#5a606b" : "#f0b429";
    c.lineWidth = 1.5;
    c.beginPath();
    // Before the first point and after the last the curve holds their values.
    if (times[lo] <= t0) c.moveTo(t.ticksToX(times[lo]), yAt(lo));
    else c.moveTo(0, yAt(0));
    if (hi - lo > width * 2) {
      // Dense: the lowest and highest point of each pixel column.
      let col = -1;
      let min = 0;
      let max = 0;
      for (let i = lo; i <= hi; i++) {
        const x = Math.floor(t.ticksToX(times[i]));
        const y = yAt(i);
        if (x !== col) {
          if (col >= 0) {
            c.lineTo(col + 0.5, min);
            c.lineTo(col + 0.5, max);
          }
          col = x;
          min = max = y;
        } else {
          if (y < min) min = y;
          if (y > max) max = y;
        }
      }
      if (col >= 0) {
        c.lineTo(col + 0.5, min);
        c.lineTo(col + 0.5, max);
      }
    } else {
      for (let i = lo; i <= hi; i++) {
        const x = t.ticksToX(times[i]);
        if (dB && i > lo) {
          // Levels are joined in the fader scale: a curve, not a straight line, on this axis.
          const xPrev = t.ticksToX(times[i - 1]);
          const steps = Math.min(64, Math.floor((x - xPrev) / 4));
          for (let k = 1; k < steps; k++) c.lineTo(xPrev + ((x - xPrev) * k) / steps, yOfCurve(values[i - 1] + ((values[i] - values[i - 1]) * k) / steps));
        }
        c.lineTo(x, yAt(i));
      }
    }
    if (times[hi] < t1) c.lineTo(width, yAt(n - 1));
    c.stroke();
    // Points, when there is room to see them.
    if (hi - lo < width / 4) {
      const selected = new Set(this.lanes.selectedPoints(lane.id));
      const sorted = sortedOnce(lane);
      // The first point on screen, then on until the right edge.
      let a = 0;
      let b = sorted.length;
      const from = t.xToTicks(-hitPx);
      while (a < b) {
        const m = (a + b) >> 1;
        if (sorted[m].position.ticks < from) a = m + 1;
        else b = m;
      }
      for (let i = a; i < sorted.length; i++) {
        const p = sorted[i];
        const x = t.ticksToX(p.position.ticks);
        if (x > width + hitPx) break;
        const y = this.yOf(info, p.value, height);
        c.fillStyle = selected.has(i) ? "#ffffff" : "#f0b429";
        c.fillRect(x - 3, y - 3, 6, 6);
      }
    }
    const band = this.drag?.laneId === lane.id ? this.drag.band : null;
    if (band) {
      c.strokeStyle = "rgba(255,255,255,0.6)";
      c.lineWidth = 1;
      c.strokeRect(Math.min(band.x0, band.x1) + 0.5, Math.min(band.y0, band.y1) + 0.5, Math.abs(band.x1 - band.x0), Math.abs(band.y1 - band.y0));
    }
    const px = Math.round(t.ticksToX(this.deps.clock.now().ticks)) + 0.5;
    if (px >= 0 && px <= width) {
      c.strokeStyle = "#4fc3ff";
      c.lineWidth = 1;
      c.beginPath();
      c.moveTo(px, 0);
      c.lineTo(px, height);
      c.stroke();
    }
  }
}

// A lane's points in time order, sorted once per points array (lanes are
// replaced, never changed in place).
const sortedCache = new WeakMap<AutomationLane["points"], AutomationLane["points"]>();
function sortedOnce(lane: AutomationLane): AutomationLane["points"] {
  let sorted = sortedCache.get(lane.points);
  if (!sorted) {
    sorted = sortedPoints(lane.points);
    sortedCache.set(lane.points, sorted);
  }
  return sorted;
}

// Each curve point's height in its lane, 0 to 1, kept with the curve.
const normCache = new WeakMap<Float64Array, { key: string; norm: Float32Array }>();
function normsOf(values: Float64Array, info: AutomationTargetInfo, dB: boolean): Float32Array {
  const key = `${info.min}|${info.max}|${dB}`;
  const held = normCache.get(values);
  if (held && held.key === key) return held.norm;
  const norm = new Float32Array(values.length);
  for (let i = 0; i < values.length; i++) norm[i] = valueToNorm(info, dB ? curveToDb(values[i]) : values[i]);
  normCache.set(values, { key, norm });
  return norm;
}
