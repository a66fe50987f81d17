// Fetches peaks files and reads them into pyramids on a worker, so the page's
// frames go on while a file arrives and is read. Where no worker can be
// started (or one stops, or cannot fetch the page's files), files are fetched
// and read on the page's thread instead, with the same result.
import { parsePeaksBytes, type WaveformPeaks } from "./peaks";
import type { PeaksWorkerReply, PeaksWorkerRequest } from "./peaksWorker";
import PeaksWorker from "./peaksWorker?worker&inline";

type Waiting = { url: string; done: (peaks: WaveformPeaks | null) => void };

// The file at `url` read on the page's thread: null when it cannot be had or is malformed.
export async function loadPeaksHere(url: string): Promise<WaveformPeaks | null> {
  try {
    const response = await fetch(url);
    if (!response.ok) return null;
    return parsePeaksBytes(await response.arrayBuffer());
  } catch {
    return null;
  }
}

export class PeaksReader {
  // Unknown until the worker answers a greeting; files asked for meanwhile
  // wait for it (or for the page, if it never answers).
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

  load(url: string): Promise<WaveformPeaks | null> {
    if (this.state === "unstarted") this.start();
    if (this.state === "unavailable") return loadPeaksHere(url);
    return new Promise((done) => {
      const w: Waiting = { url, done };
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
    this.worker!.postMessage({ id, url: w.url } satisfies PeaksWorkerRequest);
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
    if (!m.unreachable) {
      w.done(m.peaks);
      return;
    }
    // A web view whose workers cannot fetch the page's files: the page does it all from now on.
    this.giveUp();
    void loadPeaksHere(w.url).then(w.done);
  }

  // From now on files are fetched and read here, those still waiting included.
  private giveUp(): void {
    this.state = "unavailable";
    this.worker?.terminate();
    this.worker = null;
    const waiting = [...this.queued.splice(0), ...this.sent.values()];
    this.sent.clear();
    for (const w of waiting) void loadPeaksHere(w.url).then(w.done);
  }
}
