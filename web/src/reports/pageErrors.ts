// Faults of the page itself (uncaught errors, rejected promises) become
// incident reports of the type "frontend_diagnostic": one per distinct
// message per run, and only a few per run, so a fault in a loop cannot flood
// the queue.
import type { BridgeClient } from "../bridge/client";

const maxReportsPerRun = 20;

function text(v: unknown, max: number): string {
  return (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v)).slice(0, max);
}

export function installPageErrorReports(bridge: BridgeClient): void {
  const seen = new Set<string>();
  const report = (details: Record<string, unknown>) => {
    const key = String(details.kind) + ":" + String(details.message);
    if (seen.has(key) || seen.size >= maxReportsPerRun) return;
    seen.add(key);
    bridge.call("diagnostics.enqueueReport", { incidentType: "frontend_diagnostic", details }).catch(() => undefined);
  };
  window.addEventListener("error", (e) => {
    // A resource that failed to load is no fault of the page's code.
    if (!(e instanceof ErrorEvent)) return;
    report({ kind: "error", message: text(e.message, 1000), source: text(e.filename, 300), line: e.lineno, column: e.colno, stack: text((e.error as Error | undefined)?.stack, 4000) });
  });
  window.addEventListener("unhandledrejection", (e) => {
    const reason = e.reason as { message?: unknown; stack?: unknown } | undefined;
    const message = reason && typeof reason === "object" && "message" in reason ? text(reason.message, 1000) : text(reason, 1000);
    report({ kind: "unhandledrejection", message, stack: text(reason && typeof reason === "object" ? reason.stack : "", 4000) });
  });
}
