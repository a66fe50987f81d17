// Automation on the main page: the lane keeper, the lanes in the session
// document, modes, trim and suspension, and (once views are attached) the
// lanes under the tracks and the controls that follow their lanes.
import "./automation.css";
import { describeError, type BridgeClient } from "../bridge/client";
import type { History } from "../editing/history";
import { withSends, type DocumentBus, type DocumentTrack, type SessionDocument } from "../session/document";
import type { Session } from "../session/session";
import { ticksPerBeat } from "../state/model";
import type { Store } from "../state/store";
import type { Timeline } from "../ui/timeline";
import type { PlayheadClock } from "../ui/playhead";
import { shortcutHandler } from "../shell/shortcuts";
import { h, isTyping, setText, toggleClass } from "../ui/dom";
import { valueAt } from "./laneEval";
import { LaneFollower } from "./laneFollow";
import { laneTrackId } from "./laneTargets";
import { thinPoints } from "./laneThin";
import { LaneView } from "./laneView";
import { LaneStore, readLane, type InsertSource } from "./laneStore";
import type { AutomationLane, AutomationMode } from "./laneTypes";

export interface AutomationDeps {
  bridge: BridgeClient;
  store: Store;
  session: Session;
  history?: History | null;
  inserts?: (InsertSource & { subscribe(listener: () => void): () => void; byId(id: string): unknown; enableAutomation?(insertId: string, parameterId: string): Promise<boolean> }) | null;
  // Views the lanes and following attach to.
  timeline?: Timeline;
  trackList?: HTMLElement;
  mixer?: HTMLElement;
  app?: HTMLElement;
  clock?: PlayheadClock;
  snapEnabled?: () => boolean;
  // Marks the session as changed (the save button) after a lane edit.
  markEdited?: () => void;
}

// Buses keep their lanes on their entries in "buses", which the engine does
// not read at open: the page stores them again once the buses exist.
function documentBuses(doc: SessionDocument): DocumentBus[] {
  return Array.isArray(doc.buses) ? doc.buses.filter((b) => b && typeof b.id === "string" && !!b.id) : [];
}

// The document's track and bus entries, which both carry lanes, mode and trim.
function documentEntries(doc: SessionDocument): (DocumentTrack | DocumentBus)[] {
  return [...(Array.isArray(doc.tracks) ? doc.tracks : []), ...documentBuses(doc)];
}

function documentLanes(doc: SessionDocument, entries: { id: string; type?: unknown; automationLanes?: unknown }[] = documentEntries(doc)): AutomationLane[] {
  const out: AutomationLane[] = [];
  for (const t of entries) {
    const trackId = laneTrackId(t);
    for (const raw of Array.isArray(t.automationLanes) ? t.automationLanes : []) {
      const lane = readLane(raw);
      if (lane) out.push({ ...lane, trackId });
    }
  }
  return out;
}

export function installAutomation(deps: AutomationDeps) {
  const { bridge, store, session } = deps;
  const lanes = new LaneStore(bridge, store, deps.inserts ?? null);
  lanes.history = deps.history ?? null;
  lanes.onEdited = () => deps.markEdited?.();

  // ------------------------------------------------------------ document
  // Lanes live on their track's entry, beside the track's mode (which the
  // engine reads at open) and trim (which the page sets again after it). The
  // part is rebuilt only when the tracks or the lanes changed.
  // While controls follow their lanes the document keeps the engine's
  // settings, not the values the lanes show.
  let follower: LaneFollower | null = null;
  let made: { tracks: DocumentTrack[]; buses: DocumentBus[]; engineTracks: unknown; engineSends: unknown; version: number; part: Record<string, unknown> } | null = null;
  session.pageParts.push(() => {
    const base = session.baseDocument();
    const tracks = base.tracks;
    const buses = base.buses;
    const engine = follower?.engineLists() ?? { tracks: store.get().tracks, sends: store.get().sends };
    const engineTracks = engine.tracks;
    if (made && made.tracks === tracks && made.buses === buses && made.engineTracks === engineTracks && made.engineSends === engine.sends && made.version === lanes.version) return made.part;
    const following = engineTracks !== store.get().tracks;
    const modes = new Map(engineTracks.map((t) => [laneTrackId(t), t]));
    const withLanes = <E extends DocumentTrack | DocumentBus>(t: E): E => {
      const key = laneTrackId(t);
      const own = lanes.lanes(key);
      const entry: E = { ...t };
      if (own.length) entry.automationLanes = [...own];
      else delete entry.automationLanes;
      const held = modes.get(key);
      if (held && following) {
        entry.gainDb = held.faderGain;
        entry.pan = held.pan;
        entry.muted = held.isMuted;
      }
      if (held) {
        entry.automationMode = held.automationMode;
        if (held.automationTrim) entry.automationTrim = true;
        else delete entry.automationTrim;
      }
      return entry;
    };
    const part: Record<string, unknown> = { tracks: tracks.map(withLanes) };
    if (Array.isArray(buses)) part.buses = buses.map(withLanes);
    if (engine.sends !== store.get().sends) part.sends = withSends(base, engine.sends).sends;
    made = { tracks, buses, engineTracks, engineSends: engine.sends, version: lanes.version, part };
    return made.part;
  });
  lanes.subscribe(() => store.update({}));

  // At open the engine stored every lane of the document; SEND and INSERT
  // lanes go again once their sends exist, so that they drive their controls.
  const resend = async (doc: SessionDocument, types: string[], entries?: DocumentBus[]): Promise<string[]> => {
    const failures: string[] = [];
    for (const lane of documentLanes(doc, entries).filter((l) => types.includes(l.target.type))) {
      try {
        await bridge.call("automation.setLane", session.restoring({ lane }));
      } catch (e) {
        failures.push(`${String(lane.name ?? lane.target.parameterId)}: ${describeError(e)}`);
      }
    }
    return failures;
  };
  session.pageRestorers.push(async (doc) => {
    lanes.load(documentLanes(doc));
    const failures: string[] = [];
    // The engine reads neither a bus's mode nor its lanes at open. The mode
    // goes first, as the engine takes a track's: set after the lanes, a mode
    // "off" would hand their values back over the settings saved.
    const buses = documentBuses(doc);
    for (const bus of buses)
      if (typeof bus.automationMode === "string" && bus.automationMode !== "read")
        await bridge.call("tracks.setAutomationMode", session.restoring({ trackId: bus.id, automationMode: bus.automationMode })).catch((e) => failures.push(`Automation mode of ${bus.name}: ${describeError(e)}`));
    failures.push(...(await resend(doc, ["SEND", "INSERT"])));
    failures.push(...(await resend(doc, ["TRACK"], buses)));
    // The engine does not read the trim from the document.
    for (const t of documentEntries(doc)) {
      if (t.automationTrim !== true) continue;
      const trackId = laneTrackId(t);
      await bridge.call("tracks.setAutomationTrim", { trackId, automationTrim: true }).catch((e) => failures.push(`Automation trim of ${t.name}: ${describeError(e)}`));
    }
    return failures;
  });
  session.openedListeners.push((doc) => {
    lanes.load(documentLanes(doc));
    // Inserts may finish loading after the sends: their lanes go once more.
    void resend(doc, ["INSERT"]);
  });

  // ------------------------------------------------------------ pushes
  const reconcile = () => {
    if (session.isOpening()) return;
    const s = store.get();
    const known = deps.inserts;
    lanes.reconcile(
      s.tracks,
      (id) => s.sends.some((x) => x.id === id),
      (id) => (known ? !!known.byId(id) : true),
    );
  };
  let shownTracks = store.get().tracks;
  store.subscribe((s) => {
    if (s.tracks === shownTracks) return;
    shownTracks = s.tracks;
    reconcile();
  });
  deps.inserts?.subscribe(reconcile);

  // Points carry their time in milliseconds for the engine: after a tempo
  // change it is worked out again from the ticks.
  let tempo = store.get().transport.tempoBpm;
  store.subscribe((s) => {
    const bpm = s.transport.tempoBpm;
    if (bpm === tempo || !(bpm > 0)) return;
    tempo = bpm;
    if (session.isOpening() || !lanes.lanes().length) return;
    void lanes.retime((ticks) => (ticks / ticksPerBeat) * (60000 / bpm));
  });

  // ------------------------------------------------------------ modes
  const setMode = async (trackId: string, mode: AutomationMode): Promise<boolean> => {
    try {
      await bridge.call("tracks.setAutomationMode", { trackId, automationMode: mode });
      return true;
    } catch (e) {
      store.notify("error", `Automation mode: ${describeError(e)}`);
      return false;
    }
  };
  const setTrim = async (trackId: string, automationTrim: boolean): Promise<boolean> => {
    try {
      await bridge.call("tracks.setAutomationTrim", { trackId, automationTrim });
      return true;
    } catch (e) {
      store.notify("error", `Automation trim: ${describeError(e)}`);
      return false;
    }
  };
  const setSuspended = async (suspended: boolean): Promise<boolean> => {
    try {
      await bridge.call("automation.setSuspended", { suspended });
      const t = store.get().transport;
      if (t.automationSuspended !== suspended) store.update({ transport: { ...t, automationSuspended: suspended } });
      return true;
    } catch (e) {
      store.notify("error", `Suspend automation: ${describeError(e)}`);
      return false;
    }
  };

  // ------------------------------------------------------------ views
  follower = deps.clock ? new LaneFollower(lanes, store, deps.clock) : null;
  const view =
    deps.timeline && deps.clock ? new LaneView({ lanes, store, timeline: deps.timeline, clock: deps.clock, setMode, setTrim, snapEnabled: deps.snapEnabled, trackList: deps.trackList,
      enableInsertParameter: (insertId, parameterId) => deps.inserts?.enableAutomation?.(insertId, parameterId) ?? Promise.resolve(false) }) : null;
  if (view) {
    deps.inserts?.subscribe(() => view.refresh());
    lanes.onTargetsChanged = () => view.refresh();
    const keys = shortcutHandler("global", {
      toggleTrackLanes: () => view.toggleSelected(),
      toggleAllLanes: () => view.toggleAll(),
    });
    document.addEventListener("keydown", (e) => {
      if (isTyping(e.target)) return;
      const s = store.get();
      if (s.quitAsked || s.confirmNewSession || s.shutdown || s.view !== "arrange") return;
      keys(e);
    });
  }
  const suspend = h("button", { class: "transport-btn automation-suspend", type: "button", title: "Suspend automation: every lane stops driving its control", "data-testid": "automation-suspend", "aria-pressed": "false" }, "Auto");
  suspend.addEventListener("click", () => void setSuspended(!store.get().transport.automationSuspended));
  deps.app?.querySelector(".transport .tabs")?.before(suspend);
  if (view) suspend.after(view.tools);
  store.subscribe((s) => {
    const on = s.transport.automationSuspended;
    toggleClass(suspend, "active", on);
    suspend.setAttribute("aria-pressed", String(on));
    setText(suspend, on ? "Auto off" : "Auto");
  });

  return { lanes, setMode, setTrim, setSuspended, view, follower, valueAt, thinPoints };
}

export type AutomationInstall = ReturnType<typeof installAutomation>;
