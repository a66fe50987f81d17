// Plug-in windows start with the main page's local storage: the engine keeps
// a mirror of it ({replace} once at start, {set} for every change after).
import type { BridgeClient } from "../bridge/client";

// Large entries stay out of the mirror: the request must fit the bridge.
const maxEntryBytes = 8000;

function entries(): Record<string, string> {
  const out: Record<string, string> = {};
  for (let i = 0; i < localStorage.length; i++) {
    const key = localStorage.key(i);
    if (key === null) continue;
    const value = localStorage.getItem(key);
    if (value !== null && key.length + value.length < maxEntryBytes) out[key] = value;
  }
  return out;
}

export function mirrorLocalStorage(bridge: BridgeClient): void {
  let last = entries();
  const withinBudget = <T extends string | null>(o: Record<string, T>) => {
    let total = 0;
    const kept: Record<string, T> = {};
    for (const [k, v] of Object.entries(o)) {
      // A removed key goes as null (four bytes of JSON).
      total += k.length + (v === null ? 4 : v.length) + 8;
      if (total > 12000) break;
      kept[k] = v;
    }
    return kept;
  };
  bridge.call("app.mirrorLocalStorage", { replace: withinBudget(last) }).catch(() => undefined);
  // The page writes its storage itself, so changes are found by comparing now and then.
  window.setInterval(() => {
    const now = entries();
    const set: Record<string, string | null> = {};
    let changed = false;
    for (const [k, v] of Object.entries(now))
      if (last[k] !== v) {
        set[k] = v;
        changed = true;
      }
    for (const k of Object.keys(last))
      if (!(k in now)) {
        set[k] = null;
        changed = true;
      }
    last = now;
    if (changed) bridge.call("app.mirrorLocalStorage", { set: withinBudget(set) }).catch(() => undefined);
  }, 2000);
}
