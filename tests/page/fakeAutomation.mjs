// The fake engine's automation: lanes stored exactly as the page sends them
// under their track, modes and trim per track, the global suspension, and the
// engine's refusals (master lanes other than volume, unknown modes).
const modes = ["read", "off", "latch", "touch", "write", "touch_latch"];

function isObject(v) {
  return !!v && typeof v === "object" && !Array.isArray(v);
}

function copy(v) {
  return JSON.parse(JSON.stringify(v));
}

function leadingInt(text) {
  const m = /^\s*(-?\d+)/.exec(String(text ?? ""));
  return m ? Number(m[1]) : NaN;
}

function allTracks(engine) {
  return [...engine.tracks, engine.master];
}

// The engine reads a track id by its leading number; 999 is the master.
function trackOf(engine, id) {
  return leadingInt(id) === 999 ? engine.master : engine.find(id);
}

// Stores a lane as the engine does; answers what the engine answers.
function store(engine, lane, duringWrite) {
  if (!isObject(lane)) return null;
  const id = typeof lane.id === "string" ? lane.id : "";
  const trackId = lane.trackId === undefined ? "" : String(lane.trackId);
  const track = trackOf(engine, trackId);
  if (!id || !trackId || !track) return null;
  if (track === engine.master) {
    if (!isObject(lane.target)) return { error: { code: "VALIDATION", message: "Master automation target is missing" } };
    if (lane.target.type === "TRACK" && lane.target.parameterId !== "volume") return { error: { code: "VALIDATION", message: "Master tracks do not have pan controls" } };
  }
  track.automationLanes ??= [];
  const i = track.automationLanes.findIndex((l) => l.id === id);
  const stored = duringWrite ? lane : copy(lane);
  if (i >= 0) track.automationLanes[i] = stored;
  else track.automationLanes.push(stored);
  return duringWrite ? { applied: true } : "track";
}

export async function automationDispatch(engine, method, p) {
  engine.writeValues ??= new Map();
  switch (method) {
    case "automation.getLanes": {
      const id = String(p.trackId ?? "");
      if (!id) return engine.snapshot(allTracks(engine).flatMap((t) => copy(t.automationLanes ?? [])));
      const track = trackOf(engine, id);
      return engine.snapshot(copy(track?.automationLanes ?? []));
    }
    case "automation.setLane":
    case "automation.setLaneDuringWrite": {
      const during = method === "automation.setLaneDuringWrite";
      if (isObject(p.lane)) {
        if (!during) engine.writeValues.delete(p.lane.id);
        else if (typeof p.previewValue === "number") engine.writeValues.set(p.lane.id, p.previewValue);
      }
      const r = store(engine, p.lane, during);
      if (r !== "track") return engine.snapshot(r);
      const track = trackOf(engine, p.lane.trackId);
      await engine.pushTrackList();
      return engine.snapshot(engine.trackJsonOf(track));
    }
    case "automation.deleteLane": {
      const id = String(p.laneId ?? "");
      for (const t of allTracks(engine)) {
        const i = (t.automationLanes ?? []).findIndex((l) => l.id === id);
        if (id && i >= 0) {
          t.automationLanes.splice(i, 1);
          engine.writeValues.delete(id);
          await engine.pushTrackList();
          return engine.snapshot(true);
        }
      }
      return engine.snapshot(false);
    }
    case "automation.setBypass": {
      const id = String(p.laneId ?? "");
      for (const t of allTracks(engine)) {
        const lane = (t.automationLanes ?? []).find((l) => l.id === id);
        if (id && lane) {
          lane.bypassed = p.bypassed === true;
          await engine.pushTrackList();
          return engine.snapshot(engine.trackJsonOf(t));
        }
      }
      return engine.snapshot(null);
    }
    case "automation.setSuspended": {
      engine.automationSuspended = p.suspended === true;
      await engine.pushTransport();
      return engine.snapshot(true);
    }
    case "tracks.setAutomationMode": {
      const given = p.automationMode === undefined ? "read" : String(p.automationMode);
      const mode = given.toLowerCase();
      if (!modes.includes(mode)) return engine.snapshot({ error: { code: "VALIDATION", message: `Unknown automation mode: ${given}` } });
      const track = trackOf(engine, p.trackId);
      if (!track) return engine.snapshot({ error: { code: "NOT_FOUND", message: `Track not found: ${p.trackId ?? ""}` } });
      track.automationMode = mode;
      await engine.pushTrackList();
      return engine.snapshot(engine.trackJsonOf(track));
    }
    case "tracks.setAutomationTrim": {
      const track = trackOf(engine, p.trackId);
      if (!track) return engine.snapshot({ error: { code: "NOT_FOUND", message: "Track not found" } });
      track.automationTrim = p.automationTrim === true;
      await engine.pushTrackList();
      return engine.snapshot(engine.trackJsonOf(track));
    }
    default:
      return undefined;
  }
}

// Hydration stores each track's mode and lanes as the engine's restore does.
export function restoreAutomation(engine, doc) {
  engine.writeValues = new Map();
  engine.master.automationLanes = [];
  engine.master.automationMode = "read";
  for (const entry of Array.isArray(doc?.tracks) ? doc.tracks : []) {
    const master = String(entry.type).toLowerCase() === "master";
    const track = master ? engine.master : engine.tracks.find((t) => String(t.id) === String(entry.id));
    if (!track) continue;
    track.automationMode = typeof entry.automationMode === "string" && modes.includes(entry.automationMode.toLowerCase()) ? entry.automationMode.toLowerCase() : "read";
    track.automationLanes = [];
    for (const lane of Array.isArray(entry.automationLanes) ? entry.automationLanes : []) store(engine, { ...lane, trackId: master ? "999" : String(track.id) }, false);
  }
}
