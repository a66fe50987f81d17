// Runs in a worker: a peaks file of a few minutes is a megabyte of JSON, and
// reading it into pyramids on the page's thread costs a frame or more. The
// bytes come in, the pyramid's arrays go back without being copied.
import { parsePeaksBytes, peaksBuffers } from "./peaks";

export type PeaksWorkerRequest = { id: number; bytes: ArrayBuffer } | { id: 0; hello: true };
export type PeaksWorkerReply = { id: number; peaks: ReturnType<typeof parsePeaksBytes> };

self.onmessage = (e: MessageEvent<PeaksWorkerRequest>) => {
  const m = e.data;
  if ("hello" in m) {
    self.postMessage({ id: 0, peaks: null } satisfies PeaksWorkerReply);
    return;
  }
  let peaks: PeaksWorkerReply["peaks"] = null;
  try {
    peaks = parsePeaksBytes(m.bytes);
  } catch {
    // An allocation that failed: no waveform, as for a malformed file.
  }
  self.postMessage({ id: m.id, peaks } satisfies PeaksWorkerReply, { transfer: peaks ? peaksBuffers(peaks) : [] });
};
