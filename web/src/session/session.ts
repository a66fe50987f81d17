// Opening a session: the engine's edit is rebuilt from the page's document
// ("session.hydrate", progress pushed as "hydrationProgress"), the parts the
// engine does not read are restored through ordinary calls, and
// "session.hydrateFinalize" is repeated until nothing is pending.
import { BridgeClient, BridgeError, describeError } from "../bridge/client";
import type { Send } from "../state/model";
import { Store, type AppState } from "../state/store";
import { hydrationParams, newSessionDocument, withPanDepth, withSends, withTracks, withTransport, type SessionDocument } from "./document";
import { restoreMix } from "./mixRestore";
import { writeVerifiedFile } from "./verifiedWrite";

export const inlineRequestBudget = 16384;
const finalizeRetryMs = 50;
const finalizeGiveUpMs = 130000; // the engine's own watchdog finishes after 120 s

export interface OpenResult {
  ok: boolean;
  failures: string[];
  cancelled?: boolean;
}

function delay(ms: number): Promise<void> {
  return new Promise((r) => window.setTimeout(r, ms));
}

function uuid(): string {
  if (globalThis.crypto?.randomUUID) return globalThis.crypto.randomUUID();
  const hex = (n: number) => Array.from({ length: n }, () => Math.floor(Math.random() * 16).toString(16)).join("");
  return `${hex(8)}-${hex(4)}-4${hex(3)}-a${hex(3)}-${hex(12)}`;
}

export class Session {
  private madeDoc: SessionDocument = newSessionDocument();
  // The store's latest state not yet taken into the document.
  private unsynced: AppState | null = null;
  // The state the document was last made from.
  private madeFrom: AppState | null = null;
  private sendsMade: { from: Send[]; made: SessionDocument["sends"] } | null = null;
  private composed: { base: SessionDocument; parts: Record<string, unknown>[]; doc: SessionDocument } | null = null;
  private opening = false;
  private cancelRequested = false;
  private hydrationGeneration = -1;
  // The engine's edit generation once a session is open: answers that were
  // asked for under an older one belong to a replaced session.
  editGeneration = -1;
  // Parts of the document the engine does not read at hydration (clips,
  // regions, markers, view): added to the document, and restored through
  // ordinary calls before the hydration is finalised. Each restorer answers
  // the texts of what it could not restore.
  readonly pageParts: (() => Record<string, unknown>)[] = [];
  // Each gets the document and the file it was opened from ("" for a kept copy).
  readonly pageRestorers: ((doc: SessionDocument, openedFrom: string) => Promise<string[]>)[] = [];
  readonly openedListeners: ((doc: SessionDocument, projectPath: string) => void)[] = [];
  // Calls made after an opening to bring the engine back to the opened
  // document (by their params): they change nothing the user made.
  private readonly restoringCalls = new WeakSet<object>();
  // Run by a save once the project file is known, before the document is written.
  readonly beforeSave: ((projectPath: string, previousPath: string) => Promise<void>)[] = [];

  constructor(private readonly bridge: BridgeClient, private readonly store: Store) {
    bridge.on("hydrationProgress", (data) => this.onProgress(data));
    // Keep the document in step with the engine's view of what the user
    // changed. It is made when it is read: a drag changes the store in every
    // frame, and the document is read only when it is kept or saved.
    store.subscribe((s) => {
      if (!this.opening) this.unsynced = s;
    });
  }

  private get doc(): SessionDocument {
    // The store tells its listeners at the next frame, which a busy page can
    // hold back for seconds: a document read before then (a save right after
    // a change) takes the state as it stands. While a session opens, only a
    // state from before the opening is taken.
    const s = this.opening ? this.unsynced : this.store.get();
    this.unsynced = null;
    if (s && s !== this.madeFrom) {
      this.madeFrom = s;
      this.madeDoc = this.withState(this.madeDoc, s);
    }
    return this.madeDoc;
  }

  private set doc(doc: SessionDocument) {
    void this.doc; // a state that came before is taken first, as it came first
    this.madeDoc = doc;
  }

  private withState(doc: SessionDocument, s: AppState): SessionDocument {
    let next = withTracks(doc, s.tracks.length ? s.tracks : []);
    if (!s.tracks.length) next = { ...next, tracks: doc.tracks };
    // The send list is the longest part and changes least often: the same
    // list makes the same entries.
    const sendsMade = this.sendsMade;
    if (!sendsMade || sendsMade.from !== s.sends || sendsMade.made !== next.sends) {
      next = withSends(next, s.sends);
      this.sendsMade = { from: s.sends, made: next.sends };
    }
    next = withTransport(next, s.transport, s.loopMemory, s.auditionLoopOn);
    return withPanDepth(next, s.panDepthDb);
  }

  // The same object while nothing in it changed, so that a caller can tell
  // a changed document without writing it out (the page parts keep theirs).
  document(): SessionDocument {
    if (!this.pageParts.length || this.opening) return this.doc;
    const parts = this.pageParts.map((part) => part());
    const m = this.composed;
    if (m && m.base === this.doc && m.parts.length === parts.length && m.parts.every((p, i) => p === parts[i])) return m.doc;
    let doc = this.doc;
    for (const part of parts) doc = { ...doc, ...part };
    this.composed = { base: this.doc, parts, doc };
    return doc;
  }

  // The document without the page parts: what a part that amends the track
  // entries starts from.
  baseDocument(): SessionDocument {
    return this.doc;
  }

  rename(name: string): void {
    this.doc = { ...this.doc, name };
  }

  isOpening(): boolean {
    return this.opening;
  }

  // The params of a call that restores the opened document, marked so.
  restoring<P extends object>(params: P): P {
    this.restoringCalls.add(params);
    return params;
  }

  isRestoringCall(params: object): boolean {
    return this.restoringCalls.has(params);
  }

  async openNew(): Promise<OpenResult> {
    return this.open(newSessionDocument());
  }

  async open(doc: SessionDocument, projectPath = ""): Promise<OpenResult> {
    if (this.opening) return { ok: false, failures: [] };
    this.opening = true;
    this.cancelRequested = false;
    this.hydrationGeneration = -1;
    this.store.update({ hydration: { phase: "Preparing audio engine", current: 0, total: 1 } });
    try {
      try {
        await this.bridge.call("session.prepareReplacement");
      } catch (e) {
        if (e instanceof BridgeError && e.code === "ENGINE_BUSY") throw e;
        // An engine without the call has nothing to stop.
      }
      if (projectPath) await this.bridge.call("session.setProjectPath", { path: projectPath });
      else if (typeof doc.projectPath === "string" && doc.projectPath.startsWith("/")) {
        // A kept copy of a saved session records into that session's folder
        // again; a folder that is gone leaves it recording where unsaved ones do.
        await this.bridge.call("session.setProjectPath", { path: doc.projectPath }).catch((e) => {
          this.store.notify("warning", `The session's folder cannot be used (${describeError(e).replace(/\.$/, "")}); new takes go to the recordings folder until it is saved.`);
        });
      }
      const reply = await this.hydrate(doc);
      if (reply === null) {
        // No hydration on this engine: start from an empty edit instead.
        await this.bridge.call("session.reset").catch(() => undefined);
        this.doc = { ...newSessionDocument(doc.name), tracks: this.doc.tracks };
      } else {
        this.doc = doc;
        const pageFailures = await this.restorePageOwnedParts(doc, projectPath);
        reply.failures.push(...pageFailures);
        await this.finalize(reply.generation);
      }
      await this.readEditGeneration();
      this.store.update({ loopMemory: doc.loopRange ?? null });
      await this.bridge.call("app.enterDaw").catch(() => undefined);
      this.bridge.call("devices.prepareSessionAudio", {}).catch((e) => {
        // An engine without the call opens its default device by itself.
        if (e instanceof BridgeError && /^unknown .*method/.test(e.message)) return;
        this.store.notify("warning", "Audio output is not available: " + describeError(e));
      });
      for (const l of this.openedListeners) l(doc, projectPath);
      if (reply && reply.failures.length) this.store.notify("warning", "Some parts of the session could not be restored: " + reply.failures.join("; ") + ".");
      return { ok: true, failures: reply?.failures ?? [] };
    } catch (e) {
      if (this.cancelRequested || (e instanceof BridgeError && e.code === "HYDRATION_CANCELLED")) return { ok: false, failures: [], cancelled: true };
      this.store.notify("error", describeError(e));
      return { ok: false, failures: [] };
    } finally {
      this.opening = false;
      this.store.update({ hydration: null });
    }
  }

  // The user gave up on a slow open: the engine stops the running restore and
  // answers its hydrate request as cancelled.
  async cancelOpening(): Promise<void> {
    if (!this.opening || this.cancelRequested) return;
    this.cancelRequested = true;
    this.store.update({ hydration: { phase: "Cancelling", current: 0, total: 0 } });
    await this.bridge.call("session.cancelHydrate", { generation: this.hydrationGeneration }).catch((e) => this.store.notify("error", describeError(e)));
  }

  private async readEditGeneration(): Promise<void> {
    const r = await this.bridge.call<{ generation?: unknown }>("engine.getEditGeneration").catch(() => null);
    this.editGeneration = r && typeof r.generation === "number" ? r.generation : -1;
  }

  private async hydrate(doc: SessionDocument): Promise<{ generation: number; failures: string[] } | null> {
    const params = hydrationParams(doc);
    const inline = JSON.stringify({ method: "session.hydrate", id: "p-000000000000", params });
    let result: Record<string, unknown>;
    try {
      if (new TextEncoder().encode(inline).length <= inlineRequestBudget - 64) {
        result = await this.bridge.call("session.hydrate", params);
      } else {
        const resourceFile = await this.writeHydrationFile(JSON.stringify(params));
        result = await this.bridge.call("session.hydrate", { resourceFile });
      }
    } catch (e) {
      if (e instanceof BridgeError && /unknown .*method|only dispatched asynchronously/.test(e.message)) return null;
      throw e;
    }
    const generation = typeof result?.hydrationGeneration === "number" ? result.hydrationGeneration : -1;
    const details = typeof result?.failureDetails === "string" && result.failureDetails ? result.failureDetails.split("; ") : [];
    return { generation, failures: details };
  }

  // Documents above the request budget travel as a verified file.
  private async writeHydrationFile(text: string): Promise<string> {
    const dir = await this.bridge.call<{ path?: string }>("fs.getAppSupportDir");
    if (!dir || typeof dir.path !== "string" || !dir.path) throw new BridgeError("IO", "The session folder could not be found.");
    const folder = dir.path.replace(/\/+$/, "") + "/Hydration";
    await this.bridge.call("fs.ensureDir", { path: folder });
    const path = `${folder}/hydrate-${uuid()}.json`;
    await writeVerifiedFile(this.bridge, path, text);
    return path;
  }

  private async restorePageOwnedParts(doc: SessionDocument, openedFrom: string): Promise<string[]> {
    const failures: string[] = [];
    const panDepthDb = await restoreMix(this.bridge, doc, this.store.get().panDepthDb, (text) => this.store.notify("warning", text));
    this.store.update({ panDepthDb });
    for (const restore of this.pageRestorers) {
      try {
        failures.push(...(await restore(doc, openedFrom)));
      } catch (e) {
        failures.push(describeError(e));
      }
    }
    return failures;
  }

  private async finalize(generation: number): Promise<void> {
    const started = performance.now();
    for (;;) {
      const r = await this.bridge.call<{ pending?: boolean }>("session.hydrateFinalize", { generation });
      if (!r || r.pending !== true) return;
      if (performance.now() - started > finalizeGiveUpMs) throw new BridgeError("TIMEOUT", "Opening the session took too long.");
      await delay(finalizeRetryMs);
    }
  }

  private onProgress(data: unknown): void {
    // Progress belongs to an opening this page started.
    if (!this.opening || this.cancelRequested || !data || typeof data !== "object" || Array.isArray(data)) return;
    const d = data as Record<string, unknown>;
    if (typeof d.hydrationGeneration === "number") this.hydrationGeneration = d.hydrationGeneration;
    const phase = typeof d.phase === "string" ? d.phase : "Opening session";
    const pluginName = typeof d.pluginName === "string" ? d.pluginName : undefined;
    this.store.update({
      hydration: { phase, current: Number(d.current) || 0, total: Number(d.total) || 0, pluginName },
    });
    const token = Number(d.paintToken);
    if (token > 0) {
      // Tell the engine once the name is on screen (two frames: layout, then paint).
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          this.bridge.call("session.hydrateProgressPainted", { token, paintedText: pluginName ?? phase }).catch(() => undefined);
        }),
      );
    }
  }
}
