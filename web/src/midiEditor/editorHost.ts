// The main page's side of the MIDI editor window: opens it (double-click on a
// MIDI region, Ctrl+E) where it was last, publishes what it edits, and
// carries out each edit the window or its tools ask for with the region
// calls, one undo step each. The windows never edit the regions themselves.
import { describeError, type BridgeClient } from "../bridge/client";
import type { History } from "../editing/history";
import { callLarge } from "../editing/largeRequests";
import type { RegionEditor } from "../editing/regionEditor";
import { readRegionList } from "../regions/regionModel";
import type { RegionStore } from "../regions/regionStore";
import type { Store } from "../state/store";
import { formatBarsBeats } from "../state/model";
import { readInsertList, type Insert } from "../plugins/insertModel";
import { editRequestProblem, placeControllers, placementProblem, readControllers, readEditRequest, readNotes, realTimeNotes, type EditRequest } from "./noteOps";

const boundsKey = "tarnvelle.midiEditor.bounds";
const keepOnTopKey = "tarnvelle.midiEditor.keepOnTop";

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function storedBounds(): Record<string, number> | null {
  try {
    const b = obj(JSON.parse(localStorage.getItem(boundsKey) ?? "null"));
    if (!b) return null;
    const out: Record<string, number> = {};
    for (const k of ["x", "y", "width", "height"]) {
      if (typeof b[k] !== "number" || !Number.isFinite(b[k] as number)) return null;
      out[k] = Math.round(b[k] as number);
    }
    return out.width >= 200 && out.height >= 150 ? out : null;
  } catch {
    return null;
  }
}

export class MidiEditorHost {
  private openTrackId: string | null = null;
  private focusRegionId = "";
  private noteSelection: string[] = [];
  private lastResult: { requestId: string; ok: boolean; error: string } | null = null;
  private queue: Promise<void> = Promise.resolve();
  private publishTimer: number | undefined;
  private published = "";
  // The names the open track's instrument plug-in gives its notes (drum lanes show them).
  private noteNames: Record<string, string> = {};
  private noteNamesOf = "";
  // What each region with live (real-time) properties was last given to
  // play: the engine plays that list in place of the notes, so it is made
  // again whenever the notes change (an edit, an undo, a session opened).
  private heard = new Map<string, string>();
  // Regions playing an Operations preview in place of their notes, until it ends.
  private previews = new Set<string>();
  // Runs a forwarded key as if pressed on the main page.
  runKey: (key: Record<string, unknown>) => void = () => undefined;

  constructor(
    private readonly bridge: BridgeClient,
    private readonly store: Store,
    private readonly regions: RegionStore,
    editor: RegionEditor,
    private readonly history: History,
  ) {
    // Every request counts: two notes drawn quickly are two pushes.
    bridge.onEach("midiEditorWindowEvent", (d) => this.event(d));
    bridge.on("insertList", (d) => {
      const list = readInsertList(d);
      if (list && this.openTrackId) void this.loadNoteNames(list);
    });
    regions.subscribe(() => this.schedulePublish());
    let signature = "";
    store.subscribe((s) => {
      const now = `${s.transport.timeSignature.numerator}/${s.transport.timeSignature.denominator}`;
      if (now === signature) return;
      signature = now;
      this.schedulePublish();
    });
    regions.subscribe(() => this.keepLivePlaybackCurrent());
    editor.subscribe(() => {
      const sel = editor.selected().find((r) => r.midiNotes && r.trackId === this.openTrackId);
      if (sel && sel.id !== this.focusRegionId) {
        this.focusRegionId = sel.id;
        this.schedulePublish();
      }
    });
  }

  get openTrack(): string | null {
    return this.openTrackId;
  }

  // After a reload the window may still be open.
  async restore(): Promise<void> {
    const s = obj(await this.bridge.call("midiEditor.getWindowState").catch(() => null));
    if (s?.open === true && (typeof s.trackId === "string" || typeof s.trackId === "number")) {
      this.openTrackId = String(s.trackId);
      this.publish();
      void this.loadNoteNames();
    }
  }

  async open(trackId: string, regionId = ""): Promise<void> {
    const track = this.store.get().tracks.find((t) => t.id === trackId);
    if (!track || track.type !== "midi") {
      this.store.notify("info", "The MIDI editor edits instrument tracks: select one first.");
      return;
    }
    const params: Record<string, unknown> = { trackId, title: `${track.name} – MIDI Editor`, focus: true, keepOnTop: localStorage.getItem(keepOnTopKey) === "true" };
    const bounds = storedBounds();
    if (bounds) params.bounds = bounds;
    try {
      await this.bridge.call("midiEditor.openWindow", params);
    } catch (e) {
      this.store.notify("error", "Opening the MIDI editor: " + describeError(e));
      return;
    }
    this.openTrackId = trackId;
    this.focusRegionId = regionId || this.regions.onTrack(trackId).find((r) => r.midiNotes)?.id || "";
    this.noteSelection = [];
    this.published = "";
    this.publish();
    void this.loadNoteNames();
  }

  // Asks the track's external plug-ins, in slot order, for their note names;
  // the first instrument that names notes is the one shown.
  private async loadNoteNames(list?: Insert[]): Promise<void> {
    const trackId = this.openTrackId;
    if (!trackId) return;
    const inserts = list ?? readInsertList(await this.bridge.call("inserts.getAll").catch(() => null)) ?? [];
    const candidates = inserts.filter((i) => i.trackId === trackId && i.isExternal && !i.unavailable).sort((a, b) => a.slotIndex - b.slotIndex);
    const key = trackId + ":" + candidates.map((i) => i.id).join(",");
    if (key === this.noteNamesOf) return;
    this.noteNamesOf = key;
    const names: Record<string, string> = {};
    for (const insert of candidates) {
      const r = obj(await this.bridge.call("inserts.getNoteNames", { insertId: insert.id }).catch(() => null));
      if (!r || r.isInstrument !== true || !Array.isArray(r.notes)) continue;
      for (const n of r.notes) {
        const o = obj(n);
        if (o && Number.isInteger(o.note) && (o.note as number) >= 0 && (o.note as number) < 128 && typeof o.name === "string" && o.name) names[String(o.note)] = o.name;
      }
      if (Object.keys(names).length) break;
    }
    if (this.openTrackId !== trackId || this.noteNamesOf !== key) return;
    this.noteNames = names;
    this.publish();
  }

  async close(): Promise<void> {
    await this.bridge.call("midiEditor.closeWindow").catch(() => undefined);
    this.openTrackId = null;
    this.noteNamesOf = "";
  }

  context(): Record<string, unknown> | null {
    const trackId = this.openTrackId;
    if (!trackId) return null;
    const track = this.store.get().tracks.find((t) => t.id === trackId);
    const regionIds = this.regions.onTrack(trackId).filter((r) => r.midiNotes && !r.id.startsWith("rec_")).map((r) => r.id);
    if (!regionIds.includes(this.focusRegionId)) this.focusRegionId = regionIds[0] ?? "";
    return {
      trackId,
      trackName: track?.name ?? "",
      regionIds,
      regionId: this.focusRegionId,
      noteSelection: this.noteSelection,
      keepOnTop: localStorage.getItem(keepOnTopKey) === "true",
      lastResult: this.lastResult,
      noteNames: this.noteNames,
      // The song's signature: the windows' grids count each bar's beats from its line.
      timeSignature: this.store.get().transport.timeSignature,
    };
  }

  private schedulePublish(): void {
    if (!this.openTrackId) return;
    window.clearTimeout(this.publishTimer);
    this.publishTimer = window.setTimeout(() => this.publish(), 30);
  }

  private publish(): void {
    const context = this.context();
    if (!context) return;
    const text = JSON.stringify(context);
    if (text === this.published) return;
    this.published = text;
    callLarge(this.bridge, "midiEditor.setWindowContext", { trackId: context.trackId, context }).catch(() => {
      // Published again with the next change.
      this.published = "";
    });
  }

  private event(d: unknown): void {
    const o = obj(d);
    if (!o || typeof o.kind !== "string") return;
    if (o.kind === "closed") {
      this.openTrackId = null;
      this.noteNamesOf = "";
      this.queue = this.queue.then(() => this.endPreviews());
    } else if (o.kind === "bounds") {
      const b = obj(o.bounds);
      if (b && ["x", "y", "width", "height"].every((k) => typeof b[k] === "number")) {
        try {
          localStorage.setItem(boundsKey, JSON.stringify({ x: b.x, y: b.y, width: b.width, height: b.height }));
        } catch {
          // Not kept: the window opens where the engine puts it.
        }
      }
    } else if (o.kind === "request") {
      if (String(o.trackId) !== this.openTrackId) return;
      const request = readEditRequest(o.request);
      const raw = obj(o.request);
      if (request) this.queue = this.queue.then(() => this.carryOut(request));
      else if (raw?.op === "keepOnTop" && typeof raw.keepOnTop === "boolean") void this.setKeepOnTop(raw.keepOnTop);
      else if (raw && typeof raw.requestId === "string" && raw.requestId) {
        // Refused whole, and the window that asked is told why.
        const requestId = raw.requestId;
        const error = editRequestProblem(raw);
        this.queue = this.queue.then(() => this.answer(requestId, error));
      }
    } else if (o.kind === "key") {
      const key = obj(o.key);
      if (key) this.runKey(key);
    }
  }

  private keepLivePlaybackCurrent(): void {
    const present = new Set<string>();
    for (const r of this.regions.all()) {
      if (!r.midiNotes) continue;
      present.add(r.id);
      const props = r.raw.realTimeProperties;
      if ((props && typeof props === "object") || this.heard.has(r.id)) void this.playLive(r.id, r.raw.midiNotes, r.raw.midiControllers, props as Record<string, unknown> | undefined, r.raw.hasPlaybackMidi === true);
    }
    for (const id of [...this.heard.keys()]) if (!present.has(id)) this.heard.delete(id);
  }

  // Sends the notes as the live properties play them, only when that differs
  // from what the region was last given or the engine holds no list for it
  // (a session opened again); neutral properties play the notes.
  private async playLive(regionId: string, rawNotes: unknown, rawControllers: unknown, props: Record<string, unknown> | undefined, installed = false): Promise<void> {
    const notes = readNotes(rawNotes);
    const heard = notes && props ? realTimeNotes(notes, props) : null;
    const midiControllers = readControllers(rawControllers) ?? [];
    const key = heard ? JSON.stringify([heard, midiControllers]) : "";
    if ((this.heard.get(regionId) ?? "") === key && (!key || installed)) return;
    if (key) this.heard.set(regionId, key);
    else this.heard.delete(regionId);
    await callLarge(this.bridge, "regions.setPlaybackMidi", { ops: [heard ? { regionId, midiNotes: heard, midiControllers } : { regionId, clear: true }] }).catch(() => undefined);
  }

  // The regions previewing go back to playing their notes (or their live list,
  // which is made again once the engine says it holds none).
  private async endPreviews(): Promise<void> {
    const ops = [...this.previews].map((regionId) => ({ regionId, clear: true }));
    this.previews.clear();
    if (ops.length) await this.bridge.call("regions.setPlaybackMidi", { ops }).catch(() => undefined);
  }

  private async setKeepOnTop(keepOnTop: boolean): Promise<void> {
    try {
      await this.bridge.call("midiEditor.setKeepOnTop", { keepOnTop });
      localStorage.setItem(keepOnTopKey, String(keepOnTop));
    } catch (e) {
      this.store.notify("error", describeError(e));
    }
    this.publish();
  }

  private answer(requestId: string, error: string): void {
    this.lastResult = { requestId, ok: !error, error };
    this.publish();
  }

  private async carryOut(r: EditRequest): Promise<void> {
    if (r.op === "upsert" || r.op === "append" || r.op === "replace") {
      const region = this.regions.get(r.regionId);
      const sig = this.store.get().transport.timeSignature;
      const problem = region && placementProblem(r.midiNotes, region.midiNotes ?? [], region, (t) => formatBarsBeats(t, sig));
      if (problem) return this.answer(r.requestId, problem);
    }
    if (r.op === "selection") {
      this.noteSelection = r.noteIds;
      if (this.regions.get(r.regionId)) this.focusRegionId = r.regionId;
      this.publish();
      return;
    }
    let error = "";
    const run = async (method: string, params: Record<string, unknown>) => {
      try {
        await callLarge(this.bridge, method, params);
      } catch (e) {
        error = describeError(e);
        throw e;
      }
    };
    switch (r.op) {
      case "upsert":
        await this.history.record(r.label, () => run("regions.upsertMidiNotes", { regionId: r.regionId, midiNotes: r.midiNotes }));
        break;
      case "append":
        await this.history.record(r.label, () => run("regions.appendMidiNotes", { regionId: r.regionId, midiNotes: r.midiNotes }));
        break;
      case "replace":
        await this.history.record(r.label, () => run("regions.setMidiNotes", { regionId: r.regionId, midiNotes: r.midiNotes }));
        break;
      case "delete":
        await this.history.record(r.label, () => run("regions.deleteMidiNotes", { regionId: r.regionId, noteKeys: r.noteKeys }));
        break;
      case "controllers":
        await this.history.record(r.label, async () => {
          let midiControllers = r.midiControllers;
          if (r.add) {
            // What the engine holds now: earlier requests of this queue are done.
            const held = readRegionList(await this.bridge.call("regions.getSome", { regionIds: [r.regionId] }))?.find((x) => x.id === r.regionId);
            const list = held?.midiNotes ? readControllers(held.raw.midiControllers ?? []) : null;
            if (!list) {
              error = held ? "The region's controller events could not be read. Nothing was changed." : "The MIDI region is no longer there. Nothing was changed.";
              throw new Error(error);
            }
            midiControllers = placeControllers(list, r.add);
          }
          await run("regions.setMidiControllers", { regionId: r.regionId, midiControllers });
        });
        break;
      case "preview": {
        this.previews.add(r.regionId);
        // Heard with the region's own controller events: a pedal or a bend is part of how the notes sound.
        const midiControllers = readControllers(this.regions.get(r.regionId)?.raw.midiControllers ?? []) ?? [];
        await run("regions.setPlaybackMidi", { ops: [{ regionId: r.regionId, midiNotes: r.midiNotes, midiControllers }] }).catch(() => undefined);
        break;
      }
      case "clearPreview":
        // Also asked for when the tool's window went without its page ending its preview.
        await this.endPreviews();
        break;
      case "realTime": {
        const ok = await run("regions.setRealTimeProperties", { regionId: r.regionId, realTimeProperties: r.realTimeProperties }).then(() => true, () => false);
        // Heard as the region's playback list; neutral properties play the notes as they are.
        const region = this.regions.get(r.regionId);
        if (ok && region) await this.playLive(r.regionId, region.raw.midiNotes, region.raw.midiControllers, r.realTimeProperties);
        break;
      }
    }
    this.answer(r.requestId, error);
  }
}
