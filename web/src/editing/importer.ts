// Importing audio and MIDI files: each audio file becomes a clip and a region
// on consecutive audio tracks from the one under the drop, each MIDI file a
// MIDI region (its notes and controller events) on the first instrument
// track from there; tracks are added when there are too few. One waveform
// generation follows each batch. A file that does not import is named; the
// others still import. A region is named after its file. An import never
// covers regions already on its track: it goes after them, and a notice says
// where, because a region covered by a drop is cut with no sign on screen,
// while one placed later is seen at once and dragged back in one move if
// covering was meant.
import { describeError, type BridgeClient } from "../bridge/client";
import { parseMidiFile } from "../regions/midiFile";
import { resourceUrl, type WaveformSource } from "../regions/waveforms";
import type { Region } from "../regions/regionModel";
import { barTicks, readTrack, ticksPerBeat, type Track } from "../state/model";
import { newTrackColour } from "../state/trackColours";
import { formatPosition } from "../ui/musicalTime";
import type { Store } from "../state/store";
import type { History } from "./history";
import { callLarge } from "./largeRequests";
import { newRegionId } from "./regionEditor";

export interface FileRef {
  path: string;
  name: string;
}

const audioExtensions = /\.(wav|wave|aif|aiff|flac|mp3|ogg|m4a|aac|wma)$/i;
const midiExtensions = /\.(mid|midi|smf)$/i;

export function isAudioFile(name: string): boolean {
  return audioExtensions.test(name);
}

export function isMidiFile(name: string): boolean {
  return midiExtensions.test(name);
}

export function readFileRefs(v: unknown): FileRef[] {
  if (!Array.isArray(v)) return [];
  const out: FileRef[] = [];
  for (const f of v) {
    if (!f || typeof f !== "object") continue;
    const o = f as Record<string, unknown>;
    if (typeof o.path !== "string" || !o.path.startsWith("/")) continue;
    out.push({ path: o.path, name: typeof o.name === "string" && o.name ? o.name : o.path.split("/").pop() ?? o.path });
  }
  return out;
}

// A region's name from its file's: without the folder and the extension.
export function regionNameOf(fileName: string): string {
  const base = fileName.split("/").pop() ?? fileName;
  const name = (base.replace(/\.[^.]*$/, "") || base).replace(/[\r\n\t]+/g, " ").trim();
  return name.length > 200 ? name.slice(0, 200) : name;
}

interface Span {
  trackId: string;
  start: number;
  end: number;
}

// The first start at or after `start` where `length` covers none of the spans on the track.
export function freeStart(spans: Span[], trackId: string, start: number, length: number): number {
  let at = start;
  for (;;) {
    let next = at;
    for (const s of spans) if (s.trackId === trackId && s.start < at + length && s.end > at) next = Math.max(next, s.end);
    if (next === at) return at;
    at = next;
  }
}

export function newClipId(): string {
  return `clip-${Date.now()}-${Math.random().toString(36).slice(2, 10)}`;
}

export class Importer {
  constructor(
    private readonly bridge: BridgeClient,
    private readonly store: Store,
    private readonly waveforms: WaveformSource,
    private readonly history: History,
    private readonly regions: () => Region[] = () => [],
  ) {}

  // Where a region of `length` goes on a track: at `start`, or after what it would cover there.
  private place(trackId: string, start: number, length: number, placed: Span[], moved: string[], name: string): number {
    const spans = [...this.regions().map((r) => ({ trackId: r.trackId, start: r.startTicks, end: r.endTicks })), ...placed];
    const at = Math.round(freeStart(spans, trackId, start, length));
    if (at !== start) moved.push(`"${name}" at ${formatPosition(at, this.store.get().transport.timeSignature)}`);
    placed.push({ trackId, start: at, end: at + length });
    return at;
  }

  private userTracks(): Track[] {
    return this.store.get().tracks.filter((t) => t.type !== "master" && t.type !== "bus");
  }

  private async addTrack(type: "audio" | "instrument"): Promise<Track | null> {
    const index = this.userTracks().length;
    const track = readTrack(await this.bridge.call("tracks.create", { type, index, color: newTrackColour(index) }));
    if (track) this.store.upsertTrack(track);
    return track;
  }

  private secondsToTicks(sec: number): number {
    return Math.round(((sec * this.store.get().transport.tempoBpm) / 60) * ticksPerBeat);
  }

  async chooseAndImport(kind: "audio" | "midi"): Promise<void> {
    let reply: { files?: unknown; cancelled?: boolean } | null = null;
    try {
      reply = await this.bridge.call(kind === "audio" ? "fs.chooseAudioFiles" : "fs.chooseMidiFiles", { startPath: "" });
    } catch (e) {
      this.store.notify("error", "Choosing files: " + describeError(e));
      return;
    }
    const files = readFileRefs(reply?.files);
    if (!files.length) return;
    const s = this.store.get();
    const tracks = this.userTracks();
    const trackIndex = Math.max(0, tracks.findIndex((t) => t.id === s.selectedTrackId));
    await this.importFiles(files, trackIndex, Math.round(s.transport.position.ticks));
  }

  // Answers how many of the files are now regions, for callers that tell the user.
  async importFiles(files: FileRef[], trackIndex: number, startTicks: number): Promise<number> {
    const audio = files.filter((f) => isAudioFile(f.name));
    const midi = files.filter((f) => isMidiFile(f.name));
    const failures: string[] = [];
    const placed: Span[] = [];
    const moved: string[] = [];
    let imported = 0;
    let midiImported = 0;
    await this.history.record(files.length > 1 ? "Import files" : "Import file", async () => {
      let next = Math.max(0, trackIndex);
      for (const file of audio) {
        const clipId = newClipId();
        let result: { success?: boolean; durationSec?: number; error?: string } | null;
        try {
          result = await this.bridge.call("clips.import", { filePath: file.path, clipId });
        } catch (e) {
          failures.push(`${file.name} (${describeError(e).replace(/\.$/, "")})`);
          continue;
        }
        if (!result || result.success !== true || !(Number(result.durationSec) > 0)) {
          failures.push(`${file.name} (${result?.error || "it could not be read"})`);
          continue;
        }
        let track: Track | null | undefined = this.userTracks().slice(next).find((t) => t.type === "audio");
        if (!track) track = await this.addTrack("audio");
        if (!track) {
          failures.push(`${file.name} (no track could be added for it)`);
          continue;
        }
        next = this.userTracks().findIndex((t) => t.id === track!.id) + 1;
        const name = regionNameOf(file.name);
        const length = Math.max(1, this.secondsToTicks(Number(result.durationSec)));
        const at = this.place(track.id, startTicks, length, placed, moved, name);
        await this.bridge.call("regions.create", { trackId: track.id, regionId: newRegionId(), clipId, startTicks: at, endTicks: at + length, name });
        imported++;
      }
      for (const file of midi) {
        try {
          await this.importMidi(file, trackIndex, startTicks, placed, moved);
          midiImported++;
        } catch (e) {
          failures.push(`${file.name} (${describeError(e).replace(/\.$/, "")})`);
        }
      }
    });
    if (imported > 0) void this.waveforms.generateAll();
    if (moved.length)
      this.store.notify("info", `Placed after the regions already there, so that none is covered: ${moved.join(", ")}. Drag a region back to cover them.`);
    if (failures.length) {
      const rest = failures.length < files.length ? " The other files were imported." : "";
      this.store.notify("error", `${failures.length === 1 ? "This file could" : "These files could"} not be imported: ${failures.join("; ")}.${rest}`);
    }
    return imported + midiImported;
  }

  private async importMidi(file: FileRef, trackIndex: number, startTicks: number, placed: Span[], moved: string[]): Promise<void> {
    const response = await fetch(resourceUrl("tarnvelle/selected-midi/", file.path));
    if (!response.ok) throw new Error("the file could not be read");
    const { notes, controllers } = parseMidiFile(await response.arrayBuffer());
    let track: Track | null | undefined = this.userTracks().slice(trackIndex).find((t) => t.type === "midi" || t.type === "instrument");
    if (!track) track = await this.addTrack("instrument");
    if (!track) throw new Error("no track could be added for it");
    const bar = barTicks(this.store.get().transport.timeSignature);
    const last = Math.max(
      notes.reduce((m, n) => Math.max(m, n.startTicks + n.durationTicks), 0),
      controllers.reduce((m, c) => Math.max(m, c.ticks + 1), 0),
    );
    const length = Math.max(bar, Math.ceil(last / bar) * bar);
    const name = regionNameOf(file.name);
    const at = this.place(track.id, startTicks, length, placed, moved, name);
    const result = await callLarge(this.bridge, "regions.createMidi", {
      trackId: track.id,
      regionId: newRegionId(),
      startTicks: at,
      endTicks: at + length,
      name,
      midiNotes: notes,
      midiControllers: controllers,
      omitMidiContentInResult: true,
    });
    if (result === null) throw new Error("the region could not be made");
  }
}
