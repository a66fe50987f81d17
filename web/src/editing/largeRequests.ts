// Requests whose text passes the bridge's 16 KiB budget travel as a request
// file: written with its SHA-256, then dispatched by the engine, which answers
// as the carried method would.
import { BridgeError, type BridgeClient } from "../bridge/client";
import { sha256Hex } from "../session/sha256";

export const requestBudgetBytes = 16384;

export function requestBytes(method: string, params: Record<string, unknown>): number {
  // The id the client adds is short; leave room for it.
  return new TextEncoder().encode(JSON.stringify({ method, id: "p-000000000000-000000", params })).length;
}

export async function callLarge<T = unknown>(bridge: BridgeClient, method: string, params: Record<string, unknown>): Promise<T> {
  if (requestBytes(method, params) <= requestBudgetBytes) return bridge.call<T>(method, params);
  const contents = JSON.stringify({ method, params });
  const sha256 = await sha256Hex(new TextEncoder().encode(contents));
  const written = await bridge.call<{ success?: boolean; resourceFile?: string; error?: string }>("bridge.writeRequestResource", { contents, sha256 });
  if (!written || written.success !== true || typeof written.resourceFile !== "string")
    throw new BridgeError("IO", written?.error || "The request could not be handed to the engine.", method);
  return bridge.call<T>("bridge.dispatchResource", { resourceFile: written.resourceFile });
}
