// Automation on the main page: the lane keeper, the lanes in the session
// document, modes, trim and suspension, and (once views are attached) the
// lanes under the tracks and the controls that follow their lanes.
import { describeError, type BridgeClient } from "../bridge/client";
import type { History } from "../editing/history";
import type { DocumentTrack, SessionDocument } from "../session/document";
import type { Session } from "../session/session";
import { masterTrackId } from "../state/model";
import type { Store } from "../state/store";
import type { Timeline } from "../ui/timeline";
import type { PlayheadClock } from "../ui/playhead";
import { LaneStore, readLane, type InsertSource } from "./laneStore";
import type { AutomationLane, AutomationMode } from "./laneTypes";

export const automationModes: readonly AutomationMode[] = ["off", "read", "touch", "latch", "touch_latch", "write"];

export interface AutomationDeps {
  bridge: BridgeClient;
  store: Store;
  session: Session;
  history?: History | null;
  inserts?: (InsertSource & { subscribe(listener: () => void): () => void; byId(id: string): unknown }) | null;
  // Views the lanes and following attach to.
  timeline?: Timeline;
  trackList?: HTMLElement;
  mixer?: HTMLElement;
  app?: HTMLElement;
  clock?: PlayheadClock;
}

function documentLanes(doc: SessionDocument): AutomationLane[] {
  const out: AutomationLane[] = [];
  for (const t of Array.isArray(doc.tracks) ? doc.tracks : []) {
    const trackId = String(t.type).toLowerCase() === "master" ? masterTrackId : String(t.id);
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

  // ------------------------------------------------------------ document
  // Lanes live on their track's entry; the part is rebuilt only when the
  // tracks or the lanes changed.
  let made: { tracks: DocumentTrack[]; version: number; part: Record<string, unknown> } | null = null;
  session.pageParts.push(() => {
    const tracks = session.baseDocument().tracks;
    if (made && made.tracks === tracks && made.version === lanes.version) return made.part;
    const byTrack = new Map<string, AutomationLane[]>();
    for (const l of lanes.lanes()) {
      const list = byTrack.get(l.trackId) ?? [];
      list.push(l);
      byTrack.set(l.trackId, list);
    }
    const next = tracks.map((t) => {
      const own = byTrack.get(String(t.type).toLowerCase() === "master" ? masterTrackId : t.id);
      const entry: DocumentTrack = { ...t };
      if (own?.length) entry.automationLanes = own;
      else delete entry.automationLanes;
      return entry;
    });
    made = { tracks, version: lanes.version, part: { tracks: next } };
    return made.part;
  });
  lanes.subscribe(() => store.update({}));

  // At open the engine stored every lane of the document; SEND and INSERT
  // lanes go again once their sends exist, so that they drive their controls.
  const resend = async (doc: SessionDocument, types: string[]): Promise<string[]> => {
    const failures: string[] = [];
    for (const lane of documentLanes(doc).filter((l) => types.includes(l.target.type))) {
      try {
        await bridge.call("automation.setLane", { lane });
      } catch (e) {
        failures.push(`${String(lane.name ?? lane.target.parameterId)}: ${describeError(e)}`);
      }
    }
    return failures;
  };
  session.pageRestorers.push(async (doc) => {
    lanes.load(documentLanes(doc));
    return resend(doc, ["SEND", "INSERT"]);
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

  return { lanes, setMode, setTrim, setSuspended };
}

export type AutomationInstall = ReturnType<typeof installAutomation>;
