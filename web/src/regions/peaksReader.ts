// Reads peaks files' bytes into pyramids on a worker, so the page's frames go
// on while a file is read. Where no worker can be started (or one stops), the
// bytes are read on the page's thread instead, with the same result.
import { parsePeaksBytes, type WaveformPeaks } from "./peaks";
import type { PeaksWorkerReply, PeaksWorkerRequest } from "./peaksWorker";
import PeaksWorker from "./peaksWorker?worker&inline";

type Waiting = { bytes: ArrayBuffer; done: (peaks: WaveformPeaks | null) => void; fail: (e: Error) => void };

// Thrown for a request whose bytes went to a worker that then stopped: the
// caller reads the file again (it is then read on the page's thread).
export class PeaksWorkerLost extends Error {}

export class PeaksReader {
  // Unknown until the first file; a worker is used only once it has answered
  // a greeting, so a worker that cannot start loses no file's bytes.
  private state: "unstarted" | "starting" | "ready" | "unavailable" = "unstarted";
  private worker: Worker | null = null;
  private nextId = 1;
  private readonly queued: Waiting[] = [];
  private readonly sent = new Map<number, Waiting>();

  constructor(private readonly makeWorker: () => Worker = () => new PeaksWorker()) {}

  // Where files are read: "worker" once one answers, "page" without one.
  where(): "worker" | "page" | "unknown" {
    return this.state === "ready" ? "worker" : this.state === "unavailable" ? "page" : "unknown";
  }

  // Starting a worker takes a while (its script is made into a blob): done
  // once the page is idle, so the first files of a session do not wait for it.
  warm(): void {
    if (this.state === "unstarted") this.start();
  }

  read(bytes: ArrayBuffer): Promise<WaveformPeaks | null> {
    if (this.state === "unstarted") this.start();
    if (this.state === "unavailable") return Promise.resolve(parsePeaksBytes(bytes));
    return new Promise((done, fail) => {
      const w: Waiting = { bytes, done, fail };
      if (this.state === "ready") this.send(w);
      else this.queued.push(w);
    });
  }

  private start(): void {
    this.state = "starting";
    try {
      this.worker = this.makeWorker();
    } catch {
      this.giveUp();
      return;
    }
    this.worker.onmessage = (e: MessageEvent<PeaksWorkerReply>) => this.answer(e.data);
    this.worker.onerror = (e) => {
      e.preventDefault();
      this.giveUp();
    };
    this.worker.postMessage({ id: 0, hello: true } satisfies PeaksWorkerRequest);
  }

  private send(w: Waiting): void {
    const id = this.nextId++;
    this.sent.set(id, w);
    this.worker!.postMessage({ id, bytes: w.bytes } satisfies PeaksWorkerRequest, [w.bytes]);
  }

  private answer(m: PeaksWorkerReply): void {
    if (m.id === 0) {
      if (this.state !== "starting") return;
      this.state = "ready";
      for (const w of this.queued.splice(0)) this.send(w);
      return;
    }
    const w = this.sent.get(m.id);
    if (!w) return;
    this.sent.delete(m.id);
    w.done(m.peaks);
  }

  // From now on files are read here; those still queued were never sent, those
  // sent are lost with the worker.
  private giveUp(): void {
    this.state = "unavailable";
    this.worker?.terminate();
    this.worker = null;
    for (const w of this.queued.splice(0)) w.done(parsePeaksBytes(w.bytes));
    for (const w of this.sent.values()) w.fail(new PeaksWorkerLost("The peaks worker stopped"));
    this.sent.clear();
  }
}
