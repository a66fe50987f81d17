// The main page's side of the automation window: opens and closes it (View
// menu, Ctrl+Shift+A), hands it the selected track's targets whenever the
// selection or the lanes change, and carries out what the window asks for
// as this page's own commands, through the lane keeper (one undo step each).
// The window itself never changes a lane.
import { describeError, type BridgeClient } from "../bridge/client";
import { loopRange, rangeMissingText, selectionRange, ticksToSeconds } from "../analysis/ranges";
import { shortcutHandler } from "../shell/shortcuts";
import { viewMenu } from "../shell/viewMenu";
import type { Track } from "../state/model";
import type { Store } from "../state/store";
import { isTyping } from "../ui/dom";
import { isDecibelTarget, sortedPoints, valueAt } from "./laneEval";
import { thinPoints } from "./laneThin";
import type { AutomationLane, AutomationLaneStore, AutomationMode, AutomationPoint, AutomationTarget, AutomationTargetInfo } from "./laneTypes";
import { isMode, readWindowAction, type WindowAction, type WindowState, type WindowTarget } from "./window/windowState";

// "automationWindow.setState" cannot travel in a request file: the state is cut
// to fit one request (16 KiB of UTF-8 with the envelope around it).
const stateBudget = 15000;
const utf8 = new TextEncoder();
const bytes = (v: unknown) => utf8.encode(JSON.stringify(v)).length;

export interface AutomationWindowDeps {
  bridge: BridgeClient;
  store: Store;
  lanes: AutomationLaneStore;
  // The main page's own mode and suspend commands (they show their refusals).
  setMode: (trackId: string, mode: AutomationMode) => Promise<boolean>;
  setSuspended: (suspended: boolean) => Promise<boolean>;
}

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

export class AutomationWindowLink {
  private isOpen = false;
  private published = "";
  private publishTimer: number | undefined;
  private queue: Promise<void> = Promise.resolve();
  private readonly openListeners = new Set<(open: boolean) => void>();
  // Runs a forwarded key as if pressed on this page.
  runKey: (key: Record<string, unknown>) => void = (k) => {
    const init: KeyboardEventInit = { bubbles: true, cancelable: true };
    for (const key of ["key", "code"] as const) if (typeof k[key] === "string") init[key] = k[key] as string;
    for (const key of ["ctrlKey", "shiftKey", "altKey", "metaKey"] as const) init[key] = k[key] === true;
    document.body.dispatchEvent(new KeyboardEvent("keydown", init));
  };

  constructor(private readonly deps: AutomationWindowDeps) {
    deps.bridge.on("automationWindowEvent", (d) => this.event(d));
    deps.store.subscribe(() => this.schedulePublish());
    deps.lanes.subscribe(() => this.schedulePublish());
  }

  get open(): boolean {
    return this.isOpen;
  }

  onOpenChange(listener: (open: boolean) => void): void {
    this.openListeners.add(listener);
  }

  // After a reload of this page the window may still be open.
  async restore(): Promise<void> {
    const s = obj(await this.deps.bridge.call("automationWindow.getState").catch(() => null));
    if (s?.open === true) {
      this.setOpen(true);
      this.publish();
    }
  }

  async show(): Promise<void> {
    // Stored by the engine and handed to the window right after it opens.
    this.published = "";
    await this.publishNow();
    try {
      await this.deps.bridge.call("automationWindow.open");
      this.setOpen(true);
    } catch (e) {
      this.deps.store.notify("error", "Opening the automation window: " + describeError(e));
    }
  }

  async hide(): Promise<void> {
    await this.deps.bridge.call("automationWindow.close").catch(() => undefined);
    this.setOpen(false);
  }

  toggle(): Promise<void> {
    return this.isOpen ? this.hide() : this.show();
  }

  state(): WindowState {
    const { store, lanes } = this.deps;
    const s = store.get();
    const track = s.tracks.find((t) => t.id === s.selectedTrackId) ?? null;
    const suspended = s.transport.automationSuspended === true;
    const loop = loopRange(store);
    const state: WindowState = {
      trackId: track?.id ?? null,
      trackName: track?.name ?? "",
      mode: "read",
      suspended,
      hasSelection: selectionRange() !== null,
      hasLoop: loop !== null,
      targets: [],
      omitted: 0,
    };
    if (!track) return state;
    if (isMode(track.automationMode)) state.mode = track.automationMode;
    const all = lanes.targetsOf(track.id).map((info): WindowTarget => {
      const lane = lanes.laneFor(track.id, info.target);
      return {
        group: info.group,
        label: info.label,
        target: info.target,
        laneId: lane?.id ?? null,
        points: lane?.points.length ?? 0,
        shown: lane ? lanes.isShown(lane.id) : false,
        armed: lanes.isArmedForWriting(track.id, info.target),
      };
    });
    // A plug-in with thousands of parameters: the ones past the budget are left
    // out (the window says how many), never the track's own.
    let used = bytes(state) + 12;
    let full = false;
    for (const t of all) {
      const size = bytes(t) + 1;
      if (t.group !== "track" && (full || used + size > stateBudget)) {
        full = true;
        state.omitted++;
        continue;
      }
      used += size;
      state.targets.push(t);
    }
    return state;
  }

  private setOpen(open: boolean): void {
    if (this.isOpen === open) return;
    this.isOpen = open;
    if (!open) this.published = "";
    for (const l of this.openListeners) l(open);
  }

  schedulePublish(): void {
    if (!this.isOpen) return;
    window.clearTimeout(this.publishTimer);
    this.publishTimer = window.setTimeout(() => this.publish(), 30);
  }

  private publish(): void {
    void this.publishNow();
  }

  private async publishNow(): Promise<void> {
    const state = this.state();
    const text = JSON.stringify(state);
    if (text === this.published) return;
    this.published = text;
    await this.deps.bridge.call("automationWindow.setState", { state }).catch(() => {
      // Sent again with the next change.
      this.published = "";
    });
  }

  private event(d: unknown): void {
    const o = obj(d);
    if (!o) return;
    if (o.kind === "closed") this.setOpen(false);
    else if (o.kind === "action") {
      const action = readWindowAction(o.action);
      if (action) this.queue = this.queue.then(() => this.carryOut(action)).catch(() => undefined);
    } else if (o.kind === "key") {
      const key = obj(o.key);
      if (key) this.runKey(key);
    }
    // Other kinds belong to later windows; they are ignored.
  }

  private async carryOut(a: WindowAction): Promise<void> {
    const { store, lanes } = this.deps;
    if (a.type === "setSuspended") {
      await this.deps.setSuspended(a.suspended);
      return;
    }
    const track = store.get().tracks.find((t) => t.id === a.trackId);
    if (!track) return;
    switch (a.type) {
      case "setMode":
        await this.deps.setMode(a.trackId, a.mode);
        return;
      case "setArmed":
        lanes.setArmedForWriting(a.trackId, a.target, a.armed);
        return;
      case "setShown": {
        let lane = lanes.laneFor(a.trackId, a.target);
        if (!lane && a.shown) {
          // An empty lane: shown under the track, ready to draw on; it drives nothing yet.
          lane = lanes.createLane(a.trackId, a.target);
          if (!(await lanes.commit(lane, "Add automation lane"))) return;
        }
        if (lane) lanes.setShown(lane.id, a.shown);
        return;
      }
      case "clearLane": {
        const lane = lanes.laneFor(a.trackId, a.target);
        if (lane) await lanes.remove(lane.id, "Clear automation lane");
        return;
      }
      case "thinLane": {
        const lane = lanes.laneFor(a.trackId, a.target);
        const info = lanes.infoFor(a.trackId, a.target);
        if (!lane || !info) return;
        const points = thinPoints(sortedPoints(lane.points), info.resolution, { decibels: isDecibelTarget(info.target) });
        if (points.length < lane.points.length) await lanes.commit({ ...lane, points }, "Thin automation lane");
        return;
      }
      case "writeValue":
        await this.writeValue(track, a.target, a.range);
        return;
    }
  }

  // The control's present value written over the range; the curve outside it is kept as it was.
  private async writeValue(track: Track, target: AutomationTarget, choice: "selection" | "loop"): Promise<void> {
    const { store, lanes } = this.deps;
    const range = choice === "selection" ? selectionRange() : loopRange(store);
    if (!range) {
      store.notify("info", rangeMissingText(choice));
      return;
    }
    const info = lanes.infoFor(track.id, target);
    if (!info) return;
    const existing = lanes.laneFor(track.id, target);
    const lane: AutomationLane = existing ?? lanes.createLane(track.id, target);
    const value = Math.min(info.max, Math.max(info.min, this.currentValue(track, info, lane)));
    const start = Math.round(range.startTicks);
    const end = Math.round(range.endTicks);
    const at = (ticks: number, v: number): AutomationPoint => ({ position: { ticks, millis: ticksToSeconds(store, ticks) * 1000 }, value: v });
    const sorted = sortedPoints(lane.points);
    // The curve's value where the range begins and ends; dB lanes are evaluated in
    // the fader's scale, so a flat stretch comes back a hair off its points.
    const curve = (ticks: number) => {
      const v = sorted.length ? valueAt(lane, ticks) : undefined;
      return v === undefined ? undefined : Number(v.toPrecision(6));
    };
    const before = curve(start);
    const after = curve(end);
    const points = [
      ...sorted.filter((p) => p.position.ticks < start),
      ...(before !== undefined && before !== value ? [at(start, before)] : []),
      at(start, value),
      at(end, value),
      ...(after !== undefined && after !== value ? [at(end, after)] : []),
      ...sorted.filter((p) => p.position.ticks > end),
    ];
    await lanes.commit({ ...lane, points }, "Write automation value");
  }

  private currentValue(track: Track, info: AutomationTargetInfo, lane: AutomationLane): number {
    const t = info.target;
    const channel = t.channelIndex === 1 ? 1 : 0;
    if (t.type === "TRACK") {
      if (t.parameterId === "volume") return track.faderGain;
      if (t.parameterId === "mute") return track.isMuted ? 1 : 0;
      if (t.parameterId === "pan") return track.channelCount > 1 && track.channelPans.length > channel ? track.channelPans[channel] : track.pan;
    }
    if (t.type === "SEND") {
      const send = this.deps.store.get().sends.find((s) => s.id === t.sendId);
      if (send && t.parameterId === "level") return send.levelDb;
      if (send && t.parameterId === "mute") return send.bypassed ? 1 : 0;
      if (send && t.parameterId === "pan") return send.channelPans.length > channel ? send.channelPans[channel] : send.pan;
    }
    // A plug-in parameter shows its lane's value at the play head while automation drives it.
    const shown = lane.points.length ? valueAt(lane, this.deps.store.get().transport.position.ticks) : undefined;
    return shown ?? info.min;
  }
}

// Called once by the main page: the link, its View menu entry and its shortcut.
export function installAutomationWindow(deps: AutomationWindowDeps): AutomationWindowLink {
  const link = new AutomationWindowLink(deps);
  const menu = viewMenu(deps.store);
  menu.addItem({ testId: "view-menu-automation", label: "Automation window", shortcut: "automationWindow", run: () => void link.toggle(), checked: () => link.open });
  link.onOpenChange(() => menu.refresh());
  const keys = shortcutHandler("global", { automationWindow: () => void link.toggle() });
  document.addEventListener("keydown", (e) => {
    const s = deps.store.get();
    if (isTyping(e.target) || s.quitAsked || s.confirmNewSession || s.shutdown) return;
    keys(e);
  });
  // The ruler's selection lives in the timeline, not in the store: follow its band.
  const band = document.querySelector('[data-testid="selection-range"]');
  if (band) new MutationObserver(() => link.schedulePublish()).observe(band, { attributes: true });
  let restored = false;
  deps.store.subscribe((s) => {
    if (restored || !s.connected) return;
    restored = true;
    void link.restore();
  });
  (window as unknown as Record<string, unknown>).__tarnvelleAutomationWindow = {
    link,
    lanes: deps.lanes,
    valueAt,
    state: () => link.state(),
  };
  return link;
}
