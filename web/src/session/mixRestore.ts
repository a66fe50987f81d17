// The mix parts of a session that the engine does not read from the document
// (restored after the hydrate reply): bus strips, sends in their
// slots, the pan law and the strips' view settings. Each failed item is
// reported and the rest is still restored.
import { BridgeClient, describeError } from "../bridge/client";
import type { DocumentSend, SessionDocument } from "./document";

export const defaultPanDepthDb = -3;
export const panDepths = [-2.5, -3, -4.5, -6];

type Warn = (text: string) => void;

async function attempt(bridge: BridgeClient, warn: Warn, what: string, method: string, params: Record<string, unknown>): Promise<void> {
  try {
    await bridge.call(method, params);
  } catch (e) {
    warn(`${what} could not be restored: ${describeError(e)}`);
  }
}

// Lower slots first, so that every send lands in the slot it was saved in.
function sendOrder(a: DocumentSend, b: DocumentSend): number {
  return (a.slotIndex ?? 0) - (b.slotIndex ?? 0);
}

// The engine makes the buses after every track: each goes back to its place,
// the lowest first, so that the places before it are already as saved. A bus
// of an older document, without a place, stays after the tracks.
async function restoreBusPlaces(bridge: BridgeClient, doc: SessionDocument, warn: Warn): Promise<void> {
  const buses = (Array.isArray(doc.buses) ? doc.buses : []).filter((b) => b && typeof b.id === "string" && b.id);
  const order = [
    ...(Array.isArray(doc.tracks) ? doc.tracks : []).filter((t) => t && typeof t.id === "string" && String(t.type).toLowerCase() !== "master").map((t) => t.id),
    ...buses.map((b) => b.id),
  ];
  const placed = buses.filter((b) => typeof b.position === "number" && Number.isInteger(b.position) && b.position >= 0).sort((a, b) => a.position! - b.position!);
  for (const bus of placed) {
    const from = order.indexOf(bus.id);
    const to = Math.min(bus.position!, order.length - 1);
    if (from < 0 || from === to) continue;
    await attempt(bridge, warn, `The bus "${bus.name}"`, "tracks.reorder", { trackId: bus.id, newIndex: to });
    order.splice(from, 1);
    order.splice(to, 0, bus.id);
  }
}

// Returns the pan law the engine holds afterwards.
export async function restoreMix(bridge: BridgeClient, doc: SessionDocument, enginePanDepthDb: number, warn: Warn): Promise<number> {
  for (const bus of Array.isArray(doc.buses) ? doc.buses : []) {
    if (!bus || typeof bus.id !== "string" || !bus.id) continue;
    const trackId = bus.id;
    const what = `The bus "${bus.name}"`;
    if (typeof bus.gainDb === "number" && bus.gainDb !== 0) await attempt(bridge, warn, what, "tracks.setGain", { trackId, gainDb: bus.gainDb });
    const pans = bus.channelPans;
    if (Array.isArray(pans) && pans.length === 2 && pans.every((p) => typeof p === "number" && Number.isFinite(p))) {
      // A stereo bus's pans are its two channel pans; a new bus has them at -1 and 1.
      for (const [channelIndex, pan] of pans.entries())
        if (pan !== (channelIndex === 0 ? -1 : 1)) await attempt(bridge, warn, what, "tracks.setPan", { trackId, pan, channelIndex });
    } else if (typeof bus.pan === "number" && bus.pan !== 0 && !(bus.channelCount > 1)) await attempt(bridge, warn, what, "tracks.setPan", { trackId, pan: bus.pan });
    if (bus.muted === true) await attempt(bridge, warn, what, "tracks.setMute", { trackId, muted: true });
    if (bus.solo === true) await attempt(bridge, warn, what, "tracks.setSolo", { trackId, soloed: true });
    if (bus.soloSafe === true) await attempt(bridge, warn, what, "tracks.setSoloSafe", { trackId, soloSafe: true });
    if (bus.outputRouting && typeof bus.outputRouting === "object") await attempt(bridge, warn, what, "tracks.setOutputRouting", { trackId, routing: bus.outputRouting });
    if (typeof bus.color === "string" && /^#?[0-9a-fA-F]{6}$/.test(bus.color)) await attempt(bridge, warn, what, "tracks.setColor", { trackId, color: bus.color });
  }
  await restoreBusPlaces(bridge, doc, warn);

  const sends = (Array.isArray(doc.sends) ? doc.sends : []).filter((s) => s && typeof s.sourceTrackId === "string" && typeof s.destinationTrackId === "string");
  for (const s of sends.slice().sort(sendOrder)) {
    const params: Record<string, unknown> = {
      sendId: s.sendId,
      sourceTrackId: s.sourceTrackId,
      destinationTrackId: s.destinationTrackId,
      levelDb: s.levelDb,
      preFader: s.preFader === true,
      pan: typeof s.pan === "number" ? s.pan : 0,
      followMainPan: s.followMainPan === true,
    };
    if (typeof s.slotIndex === "number") params.slotIndex = s.slotIndex;
    if (Array.isArray(s.channelPans) && s.channelPans.length > 1) params.channelPans = s.channelPans;
    try {
      await bridge.call("sends.create", params);
      if (s.bypassed === true) await bridge.call("sends.setBypass", { sendId: s.sendId, bypassed: true });
    } catch (e) {
      warn("A send could not be restored: " + describeError(e));
    }
  }

  // The engine keeps its pan law across sessions: set it whenever either side differs from the default.
  let depth = enginePanDepthDb;
  const wanted = typeof doc.panDepthDb === "number" && panDepths.includes(doc.panDepthDb) ? doc.panDepthDb : defaultPanDepthDb;
  if (wanted !== defaultPanDepthDb || enginePanDepthDb !== defaultPanDepthDb) {
    try {
      const r = await bridge.call<{ depthDb?: unknown }>("mix.setPanDepth", { depthDb: wanted });
      depth = typeof r?.depthDb === "number" ? r.depthDb : wanted;
    } catch (e) {
      warn("The pan law could not be restored: " + describeError(e));
    }
  }

  for (const entry of [...(Array.isArray(doc.tracks) ? doc.tracks : []), ...(Array.isArray(doc.buses) ? doc.buses : [])]) {
    const props = (entry as { realTimeProperties?: unknown }).realTimeProperties;
    if (entry && typeof entry.id === "string" && props && typeof props === "object" && !Array.isArray(props))
      await attempt(bridge, warn, "A strip's view settings", "tracks.setRealTimeProperties", { trackId: entry.id, realTimeProperties: props });
  }
  return depth;
}
