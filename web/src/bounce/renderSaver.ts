// Saving renders where the user chooses: the native save dialog copies a
// render (or a working file) to the chosen place and reports "fileSaved",
// matched here by its request id; afterwards the temporary file is removed,
// whatever the outcome, so a cancelled or failed save leaves nothing behind.
// Stems go into a folder chosen with the folder chooser.
import type { BridgeClient } from "../bridge/client";
import { failureOf, failureSentence, newToken } from "../analysis/failures";

export type SaveOutcome = { kind: "saved"; path: string; sha256: string } | { kind: "cancelled" } | { kind: "failed"; text: string };

// What happens to the source once the save ended: a render of the renders
// folder goes through the engine's render deletion, a working file through
// the file service.
export type SourceKind = "render" | "working" | "keep";

const retryDeferredMs = 15000;

export class RenderSaver {
  private readonly pending = new Map<string, (o: SaveOutcome) => void>();
  private folderWaiter: ((path: string | null) => void) | null = null;
  private readonly deferred = new Set<string>();
  private retryTimer: number | undefined;

  constructor(private readonly bridge: BridgeClient) {
    bridge.on<Record<string, unknown>>("fileSaved", (d) => this.onFileSaved(d));
    bridge.on<Record<string, unknown>>("directoryChosen", (d) => {
      if (!this.folderWaiter || !d || typeof d !== "object") return;
      const take = this.folderWaiter;
      if (typeof d.path === "string" && d.path.startsWith("/")) take(d.path);
      else if (d.cancelled === true) take(null);
      else return;
      this.folderWaiter = null;
    });
  }

  // Opens the save dialog for a file; resolves when "fileSaved" of this request arrived.
  // `stillReading` is a read of the file the page started itself: the file is
  // removed only once that read has finished, never under it.
  async save(sourcePath: string, filename: string, source: SourceKind, defaultDirectory = "", stillReading: Promise<unknown> = Promise.resolve()): Promise<SaveOutcome> {
    const saveRequestId = newToken("save");
    const outcome = new Promise<SaveOutcome>((resolve) => this.pending.set(saveRequestId, resolve));
    try {
      const r = await this.bridge.call("fs.saveFileDialog", { saveRequestId, filename, sourcePath, defaultDirectory });
      const failure = failureOf(r);
      if (failure !== null) throw new Error(failure);
    } catch (e) {
      this.pending.delete(saveRequestId);
      await stillReading.catch(() => undefined);
      await this.discard(sourcePath, source);
      return { kind: "failed", text: failureSentence(e) };
    }
    const result = await outcome;
    await stillReading.catch(() => undefined);
    await this.discard(sourcePath, source);
    return result;
  }

  // The folder chooser; null when dismissed.
  chooseFolder(): Promise<string | null> {
    this.folderWaiter?.(null);
    return new Promise((resolve) => {
      this.folderWaiter = resolve;
      this.bridge.call("fs.chooseDirectory", { startPath: "" }).then(
        (r) => {
          if (failureOf(r) !== null && this.folderWaiter === resolve) {
            this.folderWaiter = null;
            resolve(null);
          }
        },
        () => {
          if (this.folderWaiter === resolve) {
            this.folderWaiter = null;
            resolve(null);
          }
        },
      );
    });
  }

  // Removes a temporary file; a render still in use is tried again later.
  async discard(path: string, source: SourceKind): Promise<void> {
    if (!path || source === "keep") return;
    try {
      if (source === "working") {
        await this.bridge.call("fs.deleteFile", { path });
        return;
      }
      const r = await this.bridge.call<Record<string, unknown>>("bounce.deleteRender", { filePath: path });
      if (r && r.deferred === true) this.defer(path);
      else this.deferred.delete(path);
    } catch {
      // The renders folder is swept by the engine at its next start as well.
    }
  }

  deferredPaths(): string[] {
    return [...this.deferred];
  }

  private defer(path: string): void {
    this.deferred.add(path);
    if (this.retryTimer !== undefined) return;
    this.retryTimer = window.setTimeout(() => {
      this.retryTimer = undefined;
      for (const p of [...this.deferred]) {
        this.deferred.delete(p);
        void this.discard(p, "render");
      }
    }, retryDeferredMs);
  }

  private onFileSaved(d: Record<string, unknown> | null): void {
    if (!d || typeof d !== "object" || typeof d.saveRequestId !== "string") return;
    const resolve = this.pending.get(d.saveRequestId);
    if (!resolve) return;
    let outcome: SaveOutcome;
    if (d.cancelled === true) outcome = { kind: "cancelled" };
    else if (d.success === true && typeof d.path === "string" && typeof d.sha256 === "string" && /^[0-9a-f]{64}$/.test(d.sha256)) outcome = { kind: "saved", path: d.path, sha256: d.sha256 };
    else if (d.success === false) {
      const where = typeof d.path === "string" && d.path ? " to " + d.path : "";
      const why = typeof d.error === "string" && d.error ? `: ${d.error}` : "";
      outcome = { kind: "failed", text: `The file could not be saved${where}${why}.` };
    }
    else return;
    this.pending.delete(d.saveRequestId);
    resolve(outcome);
  }
}
