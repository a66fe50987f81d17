// Session files: a session is a folder in the sessions folder holding
// "<name>.tvs" (the document, written atomically with its SHA-256) and
// "audio-files" (processed audio is copied there on save, since the engine
// keeps it in the temporary folder). Opening reads the file through the
// resource provider, registers the project path, hydrates, and restores the
// clips, regions and markers. Both "sessions-index.json" files list the
// sessions saved, for Open Recent.
import { BridgeError, describeError, type BridgeClient } from "../bridge/client";
import type { MarkerStore } from "../editing/markerStore";
import { regionCreateCall } from "../editing/restore";
import { readRegion, type Region } from "../regions/regionModel";
import type { RegionStore } from "../regions/regionStore";
import { clipPath, readClipList, resourceUrl, type ClipInfo } from "../regions/waveforms";
import type { Store } from "../state/store";
import { callBatch } from "../editing/largeRequests";
import type { SessionDocument } from "./document";
import type { Session } from "./session";
import { sha256Hex } from "./sha256";
import type { SaveTarget } from "./saveAsDialog";

export interface RecentSession {
  name: string;
  projectPath: string;
  folderPath: string;
  savedAt: string;
}

export interface DocumentClip {
  id: string;
  path: string;
  relativePath?: string;
}

// The engine's processed audio, also in the folder of its own ("-" and the
// user's number) that it writes to where another user's folder has the name.
const processedAudio = /\/tarnvelle_(time_stretch|phase_invert)(-\d+)?\//;
const indexName = "sessions-index.json";

// The folder a session file was saved "in": sessions live in a folder of
// their own name ("Song/Song.tvs"), and that folder's parent is where it went.
function keptIn(path: string): string {
  const folder = folderOf(path);
  const base = path.split("/").pop()?.replace(/\.tvs$/, "") ?? "";
  return folder.split("/").pop() === base ? folderOf(folder) || "/" : folder;
}

function folderOf(path: string): string {
  return path.replace(/\/[^/]*$/, "");
}

export function safeSessionName(name: string): string {
  return name.replace(/[\u0000-\u001f/\\:*?"<>|]/g, "_").replace(/^\.+/, "").trim().slice(0, 120) || "Untitled session";
}

export function readRecentList(v: unknown): RecentSession[] {
  if (!Array.isArray(v)) return [];
  const out: RecentSession[] = [];
  for (const e of v) {
    if (!e || typeof e !== "object") continue;
    const o = e as Record<string, unknown>;
    if (typeof o.projectPath !== "string" || !o.projectPath.startsWith("/")) continue;
    out.push({ name: typeof o.name === "string" ? o.name : o.projectPath.split("/").pop() ?? "", projectPath: o.projectPath, folderPath: typeof o.folderPath === "string" ? o.folderPath : folderOf(o.projectPath), savedAt: typeof o.savedAt === "string" ? o.savedAt : "" });
  }
  return out;
}

// Calls that change what the session file holds (the mixer's and the
// transport's settings, tracks, regions, markers, lanes): once one is done,
// the session differs from its file. Inserts and the undo history tell it
// themselves.
const sessionChanges = /^(tracks\.(create|delete|reorder|reorderBatch|set(Name|Color|Mute|Solo|SoloSafe|Gain|Pan|PanLink|OutputRouting|InputRouting|AutomationMode|AutomationTrim|RealTimeProperties))|buses\.(create|delete|rename)|sends\.(create|delete|set[A-Za-z]+|move|transfer)|mix\.setPanDepth|transport\.(setTempo|setTimeSignature|setLoop|setLoopEnabled|clearLoop|setMetronome|setCountIn)|markers\.(add|update|delete)|regions\.(create|createMidi|move|moveBatch|delete|split|transfer|timeStretch|invertPhase|setClipId|setColor|setCrossfade|setFade|setGain|setLinkGroup|setLoop|setMidiControllers|setMidiNotes|appendMidiNotes|upsertMidiNotes|deleteMidiNotes|setMute|selectMidiTake)|automation\.(setLane|deleteLane|setBypass))$/;

export function changesSession(method: string): boolean {
  return sessionChanges.test(method);
}

// What two copies of the same session share: the view (scroll, zoom, the
// lanes shown), the play head, where the clips' files lie and what the
// engine says of a region's file (its waveform sidecar, named again only once
// drawn after an opening, its length and whether it is missing) are left out.
function sessionContent(doc: unknown): Record<string, unknown> {
  const o = doc && typeof doc === "object" ? { ...(doc as Record<string, unknown>) } : {};
  for (const key of ["view", "playheadTicks", "playheadMillis"]) delete o[key];
  if (Array.isArray(o.regions))
    o.regions = (o.regions as unknown[]).map((r) => {
      if (!r || typeof r !== "object") return r;
      const copy = { ...(r as Record<string, unknown>) };
      for (const key of ["peaksFile", "clipDuration", "audioMissing", "audioMissingReason"]) delete copy[key];
      return copy;
    });
  if (Array.isArray(o.clips)) o.clips = (o.clips as unknown[]).map((c) => (c && typeof c === "object" ? (c as Record<string, unknown>).id : c)).sort();
  return o;
}

// Numbers closer than this part of their size (of 1 for numbers below 1)
// are one value, far below a sample in any unit the document uses: the
// engine works out a region's times again on every opening, and the last
// digits of a double come out differently from the ones written.
const sameNumberWithin = 1e-9;

// Equal as values: key order does not count, numbers within the tolerance.
export function sameContentValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a === "number" && typeof b === "number") return Math.abs(a - b) <= sameNumberWithin * Math.max(1, Math.abs(a), Math.abs(b));
  if (!a || !b || typeof a !== "object" || typeof b !== "object") return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) return a.length === (b as unknown[]).length && a.every((x, i) => sameContentValue(x, (b as unknown[])[i]));
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  // A key written as undefined is no key: JSON leaves it out.
  const keys = (o: Record<string, unknown>) => Object.keys(o).filter((k) => o[k] !== undefined);
  const kx = keys(x);
  if (kx.length !== keys(y).length) return false;
  return kx.every((k) => k in y && sameContentValue(x[k], y[k]));
}

// Whether two documents hold the same session for the user.
export function sameSessionContent(a: unknown, b: unknown): boolean {
  return sameContentValue(sessionContent(a), sessionContent(b));
}

// What a document must hold to be opened.
export function checkSessionDocument(v: unknown): SessionDocument | string {
  if (!v || typeof v !== "object" || Array.isArray(v)) return "it is not a session document";
  const o = v as Record<string, unknown>;
  if (!Array.isArray(o.tracks)) return "it has no track list";
  for (const key of ["regions", "markers", "clips"]) if (o[key] !== undefined && !Array.isArray(o[key])) return `its ${key} are not a list`;
  return o as unknown as SessionDocument;
}

export class SessionFiles {
  path = "";
  // The file of the last save that completed (document and both indexes written).
  savedPath = "";
  dirty = false;
  // Changes made so far: a save leaves the session unsaved when one came
  // after the document it wrote was read.
  private changeCount = 0;
  // The save under way: the next one waits for it, so that an older document
  // is never written over a newer one.
  private saving: Promise<unknown> = Promise.resolve();
  private clips: ClipInfo[] = [];
  // Files a save with media copied into the session's folder, by clip id: the
  // engine still plays the original, the saved document names the copy.
  private mediaCopies = new Map<string, { from: string; to: string }>();
  // Clips of the opened document whose files could not be found, as the
  // document named them: the engine's pool lacks them, yet their regions are
  // still there, so a save keeps naming the files until they are located.
  private missingClips: DocumentClip[] = [];
  // The pool as the opened session's restore left it, for the opening to take
  // at once: a document without its clips until the next region push would
  // differ from its own file (and a kept copy written then could not play).
  private restoredClips: ClipInfo[] = [];
  private listsMemo: { inputs: unknown[]; lists: { clips: DocumentClip[]; regions: Record<string, unknown>[]; markers: unknown[] } } | null = null;
  private partsMemo: { inputs: unknown[]; parts: Record<string, unknown> } | null = null;
  private readonly listeners = new Set<() => void>();
  viewState: () => Record<string, unknown> = () => ({});
  restoreView: (view: Record<string, unknown>) => void = () => undefined;
  afterOpen: (doc: SessionDocument) => void = () => undefined;

  constructor(
    private readonly bridge: BridgeClient,
    private readonly store: Store,
    private readonly session: Session,
    private readonly regions: RegionStore,
    private readonly markers: MarkerStore,
  ) {
    session.pageParts.push(() => this.pageParts());
    session.pageRestorers.push((doc, openedFrom) => this.restore(doc, openedFrom));
    // Every opening (start-up, New, Open) sets the file the session belongs
    // to: a kept recovery copy still names the file it was saved to.
    session.openedListeners.push((doc, projectPath) => {
      this.path = projectPath || (typeof doc.projectPath === "string" ? doc.projectPath : "");
      this.dirty = false;
      this.clips = this.restoredClips;
      this.restoredClips = [];
      this.mediaCopies.clear();
      if (doc.view && typeof doc.view === "object") this.restoreView(doc.view as Record<string, unknown>);
      this.afterOpen(doc);
      this.changed();
    });
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    for (const l of this.listeners) l();
  }

  markDirty(): void {
    if (this.session.isOpening()) return;
    this.changeCount++;
    if (this.dirty) return;
    this.dirty = true;
    this.changed();
  }

  async refreshClips(): Promise<ClipInfo[]> {
    try {
      this.clips = readClipList(await this.bridge.call("clips.getAll"));
    } catch {
      // The last known pool stays.
    }
    return this.clips;
  }

  knownClips(): ClipInfo[] {
    return this.clips;
  }

  // The page's parts of the document, from what the page holds now; the same
  // object while none of it changed.
  private pageParts(): Record<string, unknown> {
    const view = this.viewState();
    const lists = this.pageLists();
    const inputs: unknown[] = [lists, this.path, ...Object.keys(view), ...Object.values(view)];
    const m = this.partsMemo;
    if (m && m.inputs.length === inputs.length && m.inputs.every((x, i) => x === inputs[i])) return m.parts;
    const parts = { clips: lists.clips, regions: lists.regions, markers: lists.markers, view, projectPath: this.path };
    this.partsMemo = { inputs, parts };
    return parts;
  }

  // The document's copies of the page's lists, kept while the lists are: a
  // scroll or zoom changes only the view, and copying thousands of regions
  // for it would cost a frame.
  private pageLists() {
    const inputs: unknown[] = [this.regions.all(), this.markers.all(), this.clips, this.path, this.missingClips];
    const m = this.listsMemo;
    if (m && m.inputs.every((x, i) => x === inputs[i])) return m.lists;
    const folder = this.path ? folderOf(this.path) : "";
    const clips: DocumentClip[] = this.clips.map((c) => {
      const path = clipPath(c);
      const entry: DocumentClip = { id: c.id, path };
      if (folder && path.startsWith(folder + "/")) entry.relativePath = path.substring(folder.length + 1);
      return entry;
    });
    if (this.missingClips.length) {
      const pooled = new Set(clips.map((c) => c.id));
      const used = new Set(this.regions.all().map((r) => r.clipId));
      for (const c of this.missingClips) if (!pooled.has(c.id) && used.has(c.id)) clips.push({ ...c });
    }
    // A take still recording is not yet a region: its file is being written
    // and it gets its id when it stops, an unsaved change like any other.
    const regions = this.regions.all().filter((r) => r.raw.isRecording !== true).map((r) => {
      const raw = { ...r.raw };
      delete raw.adjacentLeftId;
      delete raw.adjacentRightId;
      return raw;
    });
    const lists = { clips, regions, markers: this.markers.all().map((m) => ({ id: m.id, name: m.name, positionTicks: m.ticks })) };
    this.listsMemo = { inputs, lists };
    return lists;
  }

  // ---------------------------------------------------------------- saving

  // With `withMedia`, every audio file outside the session's folder is copied
  // into its "audio-files" first, so that the folder holds all it needs.
  save(saveAs = false, askTarget: (suggestedFolder: string, withMedia: boolean) => Promise<SaveTarget | null> = async () => null, withMedia = false): Promise<boolean> {
    const run = this.saving.then(() => this.saveNow(saveAs, askTarget, withMedia));
    this.saving = run.catch(() => undefined);
    return run;
  }

  private async saveNow(saveAs: boolean, askTarget: (suggestedFolder: string, withMedia: boolean) => Promise<SaveTarget | null>, withMedia: boolean): Promise<boolean> {
    // A save that fails leaves the session as it was: its name and its file.
    const nameBefore = String(this.session.document().name ?? "");
    const pathBefore = this.path;
    let engineTold = false;
    try {
      let path = this.path;
      if (!path || saveAs) {
        // Offered where the session is kept now, or in the sessions folder.
        let suggested = this.path ? keptIn(this.path) : "";
        if (!suggested) {
          const dir = await this.bridge.call<{ path?: string }>("fs.getSessionsDir");
          if (!dir || typeof dir.path !== "string" || !dir.path) throw new Error("the sessions folder could not be found");
          suggested = dir.path;
        }
        const target = await askTarget(suggested, withMedia);
        if (!target || !target.name.trim()) return false;
        const safe = safeSessionName(target.name.trim());
        const folder = `${(target.folder || suggested).replace(/\/+$/, "")}/${safe}`;
        const made = await this.bridge.call<{ success?: boolean; error?: string }>("fs.ensureDir", { path: folder });
        if (!made || made.success === false) throw new Error(made?.error || "the session folder could not be made");
        path = `${folder}/${safe}.tvs`;
        this.session.rename(safe);
      }
      // The folder becomes writable for the page once the engine knows the project file.
      await this.bridge.call("session.setProjectPath", { path });
      engineTold = path !== pathBefore;
      const previousPath = this.path;
      this.path = path;
      try {
        for (const prepare of this.session.beforeSave) await prepare(path, previousPath);
      } catch (e) {
        this.path = previousPath;
        throw e;
      }
      await this.refreshClips();
      const changesWritten = this.changeCount;
      const doc = { ...this.session.document() };
      doc.clips = await this.placeClips(folderOf(path), doc.clips as DocumentClip[], withMedia);
      const text = JSON.stringify(doc, null, 2);
      const sha256 = await sha256Hex(new TextEncoder().encode(text));
      // A failed write leaves the session unsaved, and belonging to the file it had.
      const written = await this.bridge
        .call<{ success?: boolean; error?: string }>("fs.writeFileAtomic", { path, sha256, contents: text })
        .catch((e) => ({ success: false, error: describeError(e).replace(/\.$/, "") }));
      if (!written || written.success !== true) {
        this.path = previousPath;
        throw new Error((written?.error || "the file could not be written") + ".");
      }
      // The file is written: a list of recent sessions that cannot be is no failed save.
      await this.updateIndexes({ name: String(doc.name ?? ""), projectPath: path, folderPath: folderOf(path), savedAt: new Date().toISOString() }).catch((e) =>
        this.store.notify("warning", "The session was saved, but Open recent could not be told: " + describeError(e)),
      );
      this.dirty = this.changeCount !== changesWritten;
      this.savedPath = path;
      this.changed();
      return true;
    } catch (e) {
      this.path = pathBefore;
      if (String(this.session.document().name ?? "") !== nameBefore) this.session.rename(nameBefore);
      // New takes go to the folder of the file the session still belongs to.
      if (engineTold && pathBefore) await this.bridge.call("session.setProjectPath", { path: pathBefore }).catch(() => undefined);
      this.store.notify("error", "The session was not saved: " + describeError(e));
      this.changed();
      return false;
    }
  }

  // The clips as the saved document names them. Processed audio (kept in the
  // temporary folder) is always copied into the session; other files outside
  // it once a save with media has copied them, or now when asked to.
  private async placeClips(folder: string, clips: DocumentClip[], withMedia: boolean): Promise<DocumentClip[]> {
    const out: DocumentClip[] = [];
    const taken = new Set<string>();
    for (const copy of this.mediaCopies.values()) taken.add(copy.to);
    const copyIn = async (c: DocumentClip, dest: string, what: string) => {
      const r = await this.bridge.call<{ success?: boolean; error?: string }>("fs.copyFileIfDifferent", { sourcePath: c.path, destPath: dest });
      if (!r || r.success !== true) throw new Error(`${what} could not be copied into the session (${r?.error || dest.split("/").pop()})`);
      taken.add(dest);
      out.push({ id: c.id, path: dest, relativePath: dest.substring(folder.length + 1) });
    };
    const missing = new Set(this.missingClips.map((c) => c.id));
    for (const c of clips) {
      const name = c.path.split("/").pop() || c.id + ".wav";
      // A file still missing has nothing to copy: the document names it as it was.
      if (missing.has(c.id) && !this.clips.some((p) => p.id === c.id)) {
        out.push(c);
        continue;
      }
      if (processedAudio.test(c.path)) {
        await copyIn(c, `${folder}/audio-files/${name}`, "processed audio");
        continue;
      }
      const copied = this.mediaCopies.get(c.id);
      if (copied && copied.from === c.path && copied.to.startsWith(folder + "/")) {
        out.push({ id: c.id, path: copied.to, relativePath: copied.to.substring(folder.length + 1) });
        continue;
      }
      if (!withMedia || !c.path.startsWith("/") || c.path.startsWith(folder + "/")) {
        out.push(c);
        continue;
      }
      const dest = await this.freeMediaPath(folder, name, taken);
      await copyIn(c, dest, `"${name}"`);
      this.mediaCopies.set(c.id, { from: c.path, to: dest });
    }
    return out;
  }

  // A name in the session's "audio-files" that no other file holds: two
  // imported files may share one.
  private async freeMediaPath(folder: string, name: string, taken: Set<string>): Promise<string> {
    const dot = name.lastIndexOf(".");
    const stem = dot > 0 ? name.substring(0, dot) : name;
    const ext = dot > 0 ? name.substring(dot) : "";
    for (let n = 1; ; n++) {
      const dest = `${folder}/audio-files/${n === 1 ? name : `${stem} (${n})${ext}`}`;
      if (taken.has(dest)) continue;
      const there = await this.bridge.call<{ exists?: boolean }>("fs.fileExists", { path: dest }).catch(() => null);
      if (!there || there.exists !== true) return dest;
    }
  }

  // Whether a kept copy of the session holds what its file holds; null when
  // the file cannot be read (gone, moved, not a session).
  async sameAsFile(doc: SessionDocument, path: string): Promise<boolean | null> {
    try {
      const file = checkSessionDocument(await this.readJson(path));
      if (typeof file === "string") return null;
      return sameSessionContent(file, doc);
    } catch {
      return null;
    }
  }

  private async indexPaths(): Promise<string[]> {
    const paths: string[] = [];
    for (const method of ["fs.getAppSupportDir", "fs.getAppDataDir"]) {
      const r = await this.bridge.call<{ path?: string }>(method).catch(() => null);
      if (r && typeof r.path === "string" && r.path) paths.push(`${r.path.replace(/\/+$/, "")}/${indexName}`);
    }
    return paths;
  }

  async recent(): Promise<RecentSession[]> {
    const seen = new Set<string>();
    const out: RecentSession[] = [];
    for (const p of await this.indexPaths())
      for (const e of await this.readJson(p, true).then(readRecentList, () => []))
        if (!seen.has(e.projectPath)) {
          seen.add(e.projectPath);
          out.push(e);
        }
    return out.sort((a, b) => b.savedAt.localeCompare(a.savedAt));
  }

  private async updateIndexes(entry: RecentSession): Promise<void> {
    for (const p of await this.indexPaths()) {
      const list = await this.readJson(p, true).then(readRecentList, () => [] as RecentSession[]);
      const next = [entry, ...list.filter((e) => e.projectPath !== entry.projectPath)].slice(0, 50);
      const text = JSON.stringify(next, null, 2);
      await this.bridge.call("fs.writeFileAtomic", { path: p, sha256: await sha256Hex(new TextEncoder().encode(text)), contents: text });
    }
  }

  private async readJson(path: string, mayBeMissing = false): Promise<unknown> {
    if (mayBeMissing) {
      const exists = await this.bridge.call<{ exists?: boolean }>("fs.fileExists", { path }).catch(() => null);
      if (!exists || exists.exists !== true) return [];
    }
    const response = await fetch(resourceUrl("tarnvelle/localjson/", path));
    if (!response.ok) throw new Error(response.status === 404 ? "the file does not exist or may not be read" : `the file could not be read (${response.status})`);
    return JSON.parse(await response.text());
  }

  // ---------------------------------------------------------------- opening

  async openPath(path: string): Promise<boolean> {
    if (this.session.isOpening()) {
      this.store.notify("warning", "A session is still opening; open the other one once it has.");
      return false;
    }
    let doc: SessionDocument | string;
    try {
      doc = checkSessionDocument(await this.readJson(path));
    } catch (e) {
      doc = e instanceof SyntaxError ? "it is not valid JSON" : describeError(e);
    }
    if (typeof doc === "string") {
      this.store.notify("error", `"${path.split("/").pop()}" could not be opened: ${doc}. The open session stays.`);
      return false;
    }
    const result = await this.session.open(doc, path);
    return result.ok;
  }

  // Clips, regions and markers of an opened document, after its hydration.
  // A file inside the session's folder is looked for beside the file opened
  // first (the folder may have been moved or copied to another computer),
  // then where it was saved, then in the folder the session was saved in.
  private async restore(doc: SessionDocument, openedFrom = ""): Promise<string[]> {
    const failures: string[] = [];
    this.restoredClips = [];
    const savedFolder = typeof doc.projectPath === "string" && doc.projectPath ? folderOf(doc.projectPath) : "";
    const openedFolder = openedFrom ? folderOf(openedFrom) : "";
    const clips = Array.isArray(doc.clips) ? (doc.clips as DocumentClip[]) : [];
    const missing: DocumentClip[] = [];
    const importClip = async (c: DocumentClip): Promise<DocumentClip | null> => {
      const inside = typeof c.relativePath === "string" ? c.relativePath : "";
      const candidates = [
        ...new Set([inside && openedFolder ? `${openedFolder}/${inside}` : "", typeof c.path === "string" ? c.path : "", inside && savedFolder ? `${savedFolder}/${inside}` : ""].filter(Boolean)),
      ];
      for (const filePath of candidates) {
        const r = await this.bridge.call<{ success?: boolean }>("clips.import", { filePath, clipId: c.id }).catch(() => null);
        if (r && r.success === true) return null;
      }
      const entry: DocumentClip = { id: c.id, path: typeof c.path === "string" ? c.path : "" };
      if (inside) entry.relativePath = inside;
      return entry;
    };
    // Several files are asked for at once: each answer need not wait for the one before.
    const wanted = clips.filter((c) => c && typeof c.id === "string");
    const gone: (DocumentClip | null)[] = new Array(wanted.length).fill(null);
    let next = 0;
    await Promise.all(Array.from({ length: Math.min(8, wanted.length) }, async () => {
      while (next < wanted.length) {
        const i = next++;
        gone[i] = await importClip(wanted[i]);
      }
    }));
    // The regions of a missing file come back marked, to be located later.
    for (const entry of gone) {
      if (!entry) continue;
      failures.push(`audio file ${entry.path || entry.id} is missing`);
      missing.push(entry);
    }
    this.missingClips = missing;
    // Regions go in batches: each is one call and one request file however
    // many regions it holds.
    const restoreBatchRegions = 500;
    const regions = Array.isArray(doc.regions) ? doc.regions.map(readRegion).filter((r): r is Region => !!r) : [];
    for (let first = 0; first < regions.length; first += restoreBatchRegions) {
      const batch = regions.slice(first, first + restoreBatchRegions);
      const outcomes = await callBatch(this.bridge, batch.map((r) => regionCreateCall(r))).catch((e) => batch.map(() => e));
      batch.forEach((r, i) => {
        const o = outcomes[i];
        if (o === null) failures.push(`region ${r.id}`);
        else if (o !== true) failures.push(`region ${r.id} (${describeError(o)})`);
      });
    }
    // Markers outlive a hydration in the engine: the previous session's go
    // first (the page holds the engine's list, pushed after every change).
    for (const id of new Set(this.markers.all().map((m) => m.id))) {
      try {
        await this.bridge.call("markers.delete", { markerId: id });
      } catch (e) {
        if (!(e instanceof BridgeError && e.code === "NOT_FOUND")) failures.push(`the previous marker ${id} (${describeError(e)})`);
      }
    }
    this.markers.set([]);
    const markers = Array.isArray(doc.markers) ? doc.markers : [];
    for (const m of markers as Record<string, unknown>[]) {
      if (!m || typeof m.id !== "string") continue;
      await this.bridge.call("markers.add", { markerId: m.id, name: typeof m.name === "string" ? m.name : "", positionTicks: Math.max(0, Number(m.positionTicks) || 0) }).catch(() => failures.push(`marker ${m.id}`));
    }
    this.restoredClips = clips.length ? readClipList(await this.bridge.call("clips.getAll").catch(() => null)) : [];
    return failures;
  }

  // Points a missing region's clip at a file the user found.
  async locate(region: Region, filePath: string): Promise<void> {
    if (!region.clipId) return;
    const r = await this.bridge.call<{ success?: boolean; error?: string }>("clips.import", { filePath, clipId: region.clipId });
    if (!r || r.success !== true) throw new Error(r?.error || "the file could not be used");
    await this.bridge.call("regions.setClipId", { regionId: region.id, clipId: region.clipId });
  }
}
