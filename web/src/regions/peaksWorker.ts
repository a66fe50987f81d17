// Runs in a worker: a peaks file of a few minutes is a megabyte of JSON, and
// fetching it and reading it into pyramids on the page's thread costs a frame
// or more. The file is fetched here; the pyramid's arrays go back without
// being copied.
import { parsePeaksBytes, peaksBuffers } from "./peaks";

export type PeaksWorkerRequest = { id: number; url: string } | { id: 0; hello: true };
// `unreachable`: the fetch itself failed (not an answer such as 404).
export type PeaksWorkerReply = { id: number; peaks: ReturnType<typeof parsePeaksBytes>; unreachable?: true };

self.onmessage = async (e: MessageEvent<PeaksWorkerRequest>) => {
  const m = e.data;
  if ("hello" in m) {
    self.postMessage({ id: 0, peaks: null } satisfies PeaksWorkerReply);
    return;
  }
  let response: Response;
  try {
    response = await fetch(m.url);
  } catch {
    self.postMessage({ id: m.id, peaks: null, unreachable: true } satisfies PeaksWorkerReply);
    return;
  }
  let peaks: PeaksWorkerReply["peaks"] = null;
  try {
    if (response.ok) peaks = parsePeaksBytes(await response.arrayBuffer());
  } catch {
    // A body that could not be read: no waveform, as for a malformed file.
  }
  self.postMessage({ id: m.id, peaks } satisfies PeaksWorkerReply, { transfer: peaks ? peaksBuffers(peaks) : [] });
};
