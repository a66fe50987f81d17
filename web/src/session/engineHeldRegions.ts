// When the page is loaded again while the engine lives on (its renderer died),
// the engine may hold regions the kept copy never saw: a take that was
// recording is made into its regions after the page is gone. Opening the kept
// copy replaces the engine's edit, so those regions are added to it first.
// Only whole new material is added: regions of the copy's tracks whose audio
// clip no region of the copy plays, and MIDI regions clear of the copy's own
// on their track. A region moved or split just before the renderer died is
// left as the copy has it.
import type { BridgeClient } from "../bridge/client";
import { clipPath, readClipList, type ClipInfo } from "../regions/waveforms";
import type { SessionDocument } from "./document";
import type { DocumentClip } from "./sessionFiles";

type RawRegion = Record<string, unknown>;

function ticksOf(v: unknown): number | null {
  const t = v && typeof v === "object" ? (v as Record<string, unknown>).ticks : undefined;
  return typeof t === "number" && Number.isFinite(t) ? t : null;
}

function clipOf(r: RawRegion): string {
  return typeof r.clipId === "string" ? r.clipId : "";
}

export function withEngineHeldRegions(doc: SessionDocument, engineRegions: unknown, engineClips: ClipInfo[]): { doc: SessionDocument; added: string[] } {
  if (!Array.isArray(engineRegions) || !engineRegions.length) return { doc, added: [] };
  const kept = Array.isArray(doc.regions) ? (doc.regions as RawRegion[]).filter((r) => r && typeof r === "object") : [];
  const trackIds = new Set(doc.tracks.map((t) => String(t.id)));
  const keptIds = new Set(kept.map((r) => String(r.id)));
  const keptClips = new Set(kept.map(clipOf).filter(Boolean));
  const clips = Array.isArray(doc.clips) ? [...(doc.clips as DocumentClip[])] : [];
  const pooled = new Set(clips.map((c) => c.id));
  const overlapsKept = (r: RawRegion) => {
    const start = ticksOf(r.start);
    const end = ticksOf(r.end);
    if (start === null || end === null) return true;
    return kept.some((k) => {
      if (String(k.trackId) !== String(r.trackId)) return false;
      const ks = ticksOf(k.start);
      const ke = ticksOf(k.end);
      return ks === null || ke === null || (ks < end && start < ke);
    });
  };
  const regions: RawRegion[] = [];
  for (const r of engineRegions as unknown[]) {
    if (!r || typeof r !== "object" || Array.isArray(r)) continue;
    const raw = r as RawRegion;
    if (typeof raw.id !== "string" || keptIds.has(raw.id) || raw.isRecording === true || !trackIds.has(String(raw.trackId))) continue;
    const clipId = clipOf(raw);
    if (clipId) {
      if (keptClips.has(clipId)) continue;
      if (!pooled.has(clipId)) {
        const clip = engineClips.find((c) => c.id === clipId);
        const path = clip ? clipPath(clip) : "";
        if (!path) continue;
        clips.push({ id: clipId, path });
        pooled.add(clipId);
      }
    } else if (overlapsKept(raw)) {
      continue;
    }
    const entry = { ...raw };
    delete entry.adjacentLeftId;
    delete entry.adjacentRightId;
    regions.push(entry);
  }
  if (!regions.length) return { doc, added: [] };
  return { doc: { ...doc, clips, regions: [...kept, ...regions] }, added: regions.map((r) => String(r.id)) };
}

// The kept copy with what the engine holds beyond it; the copy as it is when
// the engine cannot be asked.
export async function keptCopyWithEngineRegions(bridge: BridgeClient, doc: SessionDocument): Promise<{ doc: SessionDocument; added: string[] }> {
  try {
    const regions = await bridge.call("regions.getAll");
    if (!Array.isArray(regions) || !regions.length) return { doc, added: [] };
    const clips = readClipList(await bridge.call("clips.getAll"));
    return withEngineHeldRegions(doc, regions, clips);
  } catch {
    return { doc, added: [] };
  }
}
