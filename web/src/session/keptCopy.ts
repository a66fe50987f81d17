// A text the page keeps across runs under one key: in the page's storage
// while it fits there, otherwise in a file of its own beside the program's
// other kept state ("Recovery/<key>.json" in its settings folder), which a
// small entry in the storage names. A copy kept in one place clears the
// other, so that an older copy is never read in place of a newer one.
import { describeError, type BridgeClient } from "../bridge/client";
import { resourceUrl } from "../regions/waveforms";
import { sha256Hex } from "./sha256";

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function forget(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    // No storage: nothing is there to forget.
  }
}

export class KeptCopy {
  // File writes and deletions, one after another in the order asked.
  private fileWork: Promise<unknown> = Promise.resolve();
  // The newest text waiting for the file, while an older one is being written.
  private waiting: string | null = null;
  private waitingDone: Promise<string | null> | null = null;
  // Whether the newest text given belongs in the file: a file written after
  // a newer text went to the storage, or after the copy was removed, goes.
  private fileWanted = false;
  private folder: Promise<string> | null = null;

  constructor(
    private readonly bridge: BridgeClient,
    private readonly key: string,
  ) {}

  private get fileEntry(): string {
    return this.key + ".file";
  }

  // The text kept last; null when there is none or it cannot be read.
  async read(): Promise<string | null> {
    const text = stored(this.key);
    if (text) return text;
    const path = stored(this.fileEntry);
    if (!path) return null;
    try {
      const response = await fetch(resourceUrl("tarnvelle/localjson/", path));
      return response.ok ? await response.text() : null;
    } catch {
      return null;
    }
  }

  // Keeps the text; answers null once it is kept, else why it could not be.
  // Of the texts given while a file write is under way only the newest is
  // written next.
  write(text: string): Promise<string | null> {
    try {
      localStorage.setItem(this.key, text);
      this.fileWanted = false;
      this.waiting = null;
      this.dropFile();
      return Promise.resolve(null);
    } catch {
      // Too large for the page's storage (or none): the older copy there goes first.
      forget(this.key);
    }
    this.fileWanted = true;
    this.waiting = text;
    if (!this.waitingDone)
      this.waitingDone = this.queue(() => {
        const next = this.waiting;
        this.waiting = null;
        this.waitingDone = null;
        return next === null ? Promise.resolve(null) : this.writeFile(next);
      });
    return this.waitingDone;
  }

  // Forgets the copy in both places; resolves once the file is gone too.
  remove(): Promise<void> {
    forget(this.key);
    this.fileWanted = false;
    this.waiting = null;
    this.dropFile();
    return this.fileWork.then(() => undefined);
  }

  private async writeFile(text: string): Promise<string | null> {
    let path = "";
    try {
      path = await this.filePath();
      const sha256 = await sha256Hex(new TextEncoder().encode(text));
      const written = await this.bridge.call<{ success?: boolean; error?: string }>("fs.writeFileAtomic", { path, sha256, contents: text });
      if (!written || written.success !== true) return written?.error || "the file could not be written";
    } catch (e) {
      return describeError(e);
    }
    if (!this.fileWanted) {
      await this.bridge.call("fs.deleteFile", { path }).catch(() => undefined);
      return null;
    }
    try {
      localStorage.setItem(this.fileEntry, path);
      return null;
    } catch (e) {
      return describeError(e);
    }
  }

  private dropFile(): void {
    const path = stored(this.fileEntry);
    if (!path) return;
    forget(this.fileEntry);
    void this.queue(() => this.bridge.call("fs.deleteFile", { path }).catch(() => undefined));
  }

  private queue<T>(work: () => Promise<T>): Promise<T> {
    const run = this.fileWork.then(work);
    this.fileWork = run.catch(() => undefined);
    return run;
  }

  private async filePath(): Promise<string> {
    if (!this.folder)
      this.folder = this.bridge.call<{ path?: string }>("fs.getAppSupportDir").then((r) => {
        if (!r || typeof r.path !== "string" || !r.path) throw new Error("the settings folder could not be found");
        return `${r.path.replace(/\/+$/, "")}/Recovery`;
      });
    try {
      return `${await this.folder}/${this.key}.json`;
    } catch (e) {
      this.folder = null;
      throw e;
    }
  }
}
