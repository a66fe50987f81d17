// Writes a text file through the engine's verified atomic write: one request
// for ordinary sizes, a chunked transaction for large texts (each chunk stays
// well inside the request budget). A chunked write that fails is aborted, so
// the engine drops the half-written file at once instead of after its idle
// time-out.
import { BridgeClient, BridgeError } from "../bridge/client";
import { sha256Hex } from "./sha256";

// Above this many bytes the text travels in chunks.
export const chunkedWriteAbove = 1 << 20;
const largestChunk = 8192;

interface WriteReply {
  success?: boolean;
  error?: string;
  writeId?: string;
  maxChunkBytes?: number;
  nextOffset?: number;
}

function base64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 4096) text += String.fromCharCode(...bytes.subarray(i, i + 4096));
  return btoa(text);
}

function refused(reply: WriteReply | null | undefined, fallback: string): BridgeError {
  return new BridgeError("IO", reply && typeof reply.error === "string" && reply.error ? reply.error : fallback);
}

export async function writeVerifiedFile(bridge: BridgeClient, path: string, text: string): Promise<void> {
  const bytes = new TextEncoder().encode(text);
  const sha256 = await sha256Hex(bytes);
  if (bytes.length <= chunkedWriteAbove) {
    const written = await bridge.call<WriteReply>("fs.writeFileAtomic", { path, sha256, contents: text });
    if (!written || written.success !== true) throw refused(written, "The file could not be written.");
    return;
  }
  const begun = await bridge.call<WriteReply>("fs.beginAtomicWrite", { path, expectedBytes: bytes.length, sha256 });
  if (!begun || begun.success !== true || typeof begun.writeId !== "string") throw refused(begun, "The file could not be written.");
  const writeId = begun.writeId;
  const chunk = Math.max(1, Math.min(largestChunk, Number(begun.maxChunkBytes) || largestChunk));
  try {
    for (let offset = 0; offset < bytes.length; offset += chunk) {
      const part = bytes.subarray(offset, Math.min(bytes.length, offset + chunk));
      const appended = await bridge.call<WriteReply>("fs.appendAtomicWriteChunk", { writeId, offset, base64: base64(part) });
      if (!appended || appended.success !== true) throw refused(appended, "The file could not be written.");
    }
    const committed = await bridge.call<WriteReply>("fs.commitAtomicWrite", { writeId });
    if (!committed || committed.success !== true) throw refused(committed, "The file could not be verified.");
  } catch (e) {
    await bridge.call("fs.abortAtomicWrite", { writeId }).catch(() => undefined);
    throw e;
  }
}
