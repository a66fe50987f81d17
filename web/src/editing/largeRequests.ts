// Requests whose text passes the bridge's 16 KiB budget travel as a request
// file: written with its SHA-256, then dispatched by the engine, which answers
// as the carried method would. Many region edits travel as one batch.
import { BridgeError, errorOf, type BridgeClient } from "../bridge/client";
import { sha256Hex } from "../session/sha256";

export const requestBudgetBytes = 16384;
// The id the client adds to a request is short; room is left for it.
const envelopeBytes = 48;

export function requestBytes(method: string, params: Record<string, unknown>): number {
  return new TextEncoder().encode(JSON.stringify({ method, id: "p-000000000000-000000", params })).length;
}

export async function callLarge<T = unknown>(bridge: BridgeClient, method: string, params: Record<string, unknown>): Promise<T> {
  // Written out once: a batch of a whole session's regions runs to megabytes.
  const contents = JSON.stringify({ method, params });
  const bytes = new TextEncoder().encode(contents);
  if (bytes.length + envelopeBytes <= requestBudgetBytes) return bridge.call<T>(method, params);
  const sha256 = await sha256Hex(bytes);
  // What goes wrong with the file itself is said in the user's words: its
  // texts speak of the engine's workings, not of what was asked.
  const written = await bridge.call<{ success?: boolean; resourceFile?: string; error?: string }>("bridge.writeRequestResource", { contents, sha256 });
  if (!written || written.success !== true || typeof written.resourceFile !== "string")
    throw new BridgeError("IO", "The request could not be handed to the engine.", method);
  try {
    return await bridge.call<T>("bridge.dispatchResource", { resourceFile: written.resourceFile });
  } catch (e) {
    if (e instanceof BridgeError && /request resource|resource method/i.test(e.message)) throw new BridgeError(e.code, "The engine could not read the request handed to it.", method);
    throw e;
  }
}

export interface RegionCall {
  method: string;
  params: Record<string, unknown>;
}

// What became of one call of a batch: done, not found (what it named is
// gone), or refused.
export type CallOutcome = true | null | BridgeError;

// Region edits as one step of the engine ("regions.batch"): they run in the
// order given, the region list is pushed once and playback rebuilt once,
// however many there are. Answers what became of each.
export async function callBatch(bridge: BridgeClient, calls: RegionCall[]): Promise<CallOutcome[]> {
  return (await callBatchHolding(bridge, calls)).outcomes;
}

// What became of each call, and the token under which the engine holds the
// regions the batch deleted before its other edits (null when it holds none):
// "regions.restoreDeleted" brings them back without their text.
export interface BatchReply {
  outcomes: CallOutcome[];
  heldToken: string | null;
}

export async function callBatchHolding(bridge: BridgeClient, calls: RegionCall[]): Promise<BatchReply> {
  if (!calls.length) return { outcomes: [], heldToken: null };
  // One edit alone goes as itself.
  if (calls.length === 1) {
    try {
      return { outcomes: [(await callLarge(bridge, calls[0].method, calls[0].params)) === null ? null : true], heldToken: null };
    } catch (e) {
      if (e instanceof BridgeError) return { outcomes: [e], heldToken: null };
      throw e;
    }
  }
  const reply = await callLarge<{ results?: unknown; heldToken?: unknown }>(bridge, "regions.batch", { calls });
  const results = reply && Array.isArray(reply.results) ? reply.results : null;
  if (!results || results.length !== calls.length) throw new BridgeError("UNKNOWN", "The engine answered the edits in a form the page does not know.", "regions.batch");
  const outcomes = results.map((r, i) => (r === true ? true : r === null ? null : errorOf(r, calls[i].method) ?? new BridgeError("UNKNOWN", "The engine did not make this edit.", calls[i].method)));
  return { outcomes, heldToken: typeof reply.heldToken === "string" && reply.heldToken ? reply.heldToken : null };
}

// The batch's first refusal thrown, a call that found nothing counting as
// one where `notFound` says what is gone.
export function throwFirstRefusal(outcomes: CallOutcome[], notFound?: string, skip = -1): void {
  outcomes.forEach((o, i) => {
    if (i === skip) return;
    if (o instanceof BridgeError) throw o;
    if (o === null && notFound) throw new BridgeError("NOT_FOUND", notFound);
  });
}

export async function applyBatch(bridge: BridgeClient, calls: RegionCall[], notFound?: string): Promise<CallOutcome[]> {
  return (await applyBatchHolding(bridge, calls, notFound)).outcomes;
}

export async function applyBatchHolding(bridge: BridgeClient, calls: RegionCall[], notFound?: string): Promise<BatchReply> {
  const reply = await callBatchHolding(bridge, calls);
  throwFirstRefusal(reply.outcomes, notFound);
  return reply;
}
