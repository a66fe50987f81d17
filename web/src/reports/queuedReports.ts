// Incident reports waiting in the engine's queue: listed at start with their
// type, time and size, sent to the report intake when the user agrees, and
// acknowledged or reported back as refused. A report that could not be sent
// for lack of a connection stays queued for the next start.
import { describeError, type BridgeClient } from "../bridge/client";
import type { Store } from "../state/store";
import { h, setText } from "../ui/dom";

export interface QueuedReport {
  id: string;
  type: string;
  occurredAt: string;
  bytes: number;
  readable: boolean;
  text: string;
}

export type SendOutcome = "sent" | "too_large" | "rejected" | "server_error" | "network";

const encoder = new TextEncoder();
const reportIdPattern = /^[A-Za-z0-9-]{1,64}$/;

export function readQueuedReports(v: unknown): QueuedReport[] {
  if (!Array.isArray(v)) return [];
  return v.map((r, i) => {
    const text = JSON.stringify(r) ?? "";
    const bytes = encoder.encode(text).length;
    if (!r || typeof r !== "object" || Array.isArray(r) || typeof (r as Record<string, unknown>).reportId !== "string" || !reportIdPattern.test((r as Record<string, string>).reportId))
      return { id: `unreadable-${i}`, type: "", occurredAt: "", bytes, readable: false, text };
    const o = r as Record<string, unknown>;
    return { id: String(o.reportId), type: typeof o.incidentType === "string" ? o.incidentType : "unknown", occurredAt: typeof o.occurredAt === "string" ? o.occurredAt : "", bytes, readable: true, text };
  });
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

function timeText(iso: string): string {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso || "unknown time" : d.toLocaleString();
}

// Posts one report to the intake and tells the engine what became of it.
export async function sendReport(bridge: BridgeClient, intake: string, report: QueuedReport): Promise<SendOutcome> {
  let response: Response;
  try {
    response = await fetch(intake, { method: "POST", headers: { "Content-Type": "application/json" }, body: report.text });
  } catch {
    return "network";
  }
  if (response.ok) {
    await bridge.call("diagnostics.acknowledgeQueuedReport", { reportId: report.id }).catch(() => undefined);
    return "sent";
  }
  const answer = (await response.text().catch(() => "")).slice(0, 500);
  if (response.status === 413) {
    await bridge.call("diagnostics.reportUploadFailed", { reportId: report.id, kind: "too_large", status: 413, answer, measuredBytes: report.bytes }).catch(() => undefined);
    return "too_large";
  }
  // A server fault may pass, and so does a timeout or a rate limit (408, 429):
  // only a refusal of the report itself is final.
  const passing = response.status >= 500 || response.status === 408 || response.status === 429;
  const kind = passing ? "server_error" : "rejected";
  await bridge.call("diagnostics.reportUploadFailed", { reportId: report.id, kind, status: response.status, answer }).catch(() => undefined);
  return kind;
}

export class QueuedReportsPanel {
  readonly el: HTMLElement;
  private readonly list = h("ul", { class: "reports-list", "data-testid": "reports-list" });
  private readonly heading = h("strong", { "data-testid": "reports-title" });
  private readonly detail = h("pre", { class: "reports-detail", "data-testid": "report-detail", hidden: true });
  private readonly sendButton: HTMLButtonElement;
  private reports: QueuedReport[] = [];
  private sending = false;

  constructor(private readonly bridge: BridgeClient, private readonly store: Store, private readonly intake: () => string, openHelp: () => void) {
    this.sendButton = h("button", { class: "btn primary", type: "button", "data-testid": "reports-send", onclick: () => void this.sendAll() }, "Send");
    const later = h("button", { class: "btn", type: "button", "data-testid": "reports-later", onclick: () => this.hide() }, "Not now");
    this.el = h(
      "section",
      { class: "reports-panel", hidden: true, role: "dialog", "aria-label": "Problem reports", "data-testid": "reports-panel" },
      h("div", { class: "update-head" }, this.heading, h("button", { class: "help-q", type: "button", "aria-label": "Help on problem reports", title: "Help on problem reports", onclick: openHelp }, "?")),
      h("p", {}, "Sending them helps us fix what went wrong. They hold no audio and no session contents."),
      this.list,
      this.detail,
      h("div", { class: "update-buttons" }, later, this.sendButton),
    );
  }

  hide(): void {
    this.el.hidden = true;
  }

  // Lists the queue; the panel shows only when something waits.
  async refresh(show = false): Promise<void> {
    const v = await this.bridge.call("diagnostics.getQueuedReports").catch(() => null);
    this.reports = readQueuedReports(v);
    this.render();
    if (this.reports.length) this.el.hidden = false;
    else if (show) this.store.notify("info", "No problem reports are waiting.");
  }

  private render(): void {
    const n = this.reports.length;
    setText(this.heading, n === 1 ? "A problem report is waiting to be sent." : `${n} problem reports are waiting to be sent.`);
    this.list.replaceChildren(
      ...this.reports.map((r) => {
        const li = h("li", { "data-report": r.id, "data-readable": r.readable ? "true" : "false" });
        if (!r.readable) li.append(h("span", { class: "report-type" }, "Unreadable report"), h("span", { class: "report-size" }, sizeText(r.bytes)));
        else li.append(h("span", { class: "report-type" }, r.type), h("span", { class: "report-time" }, timeText(r.occurredAt)), h("span", { class: "report-size" }, sizeText(r.bytes)), h("button", { class: "link-btn", type: "button", "data-testid": "report-details", onclick: () => void this.showDetails(r) }, "Details"));
        return li;
      }),
    );
    this.sendButton.disabled = this.sending || !this.reports.some((r) => r.readable);
  }

  private async showDetails(r: QueuedReport): Promise<void> {
    const full = await this.bridge.call("diagnostics.getQueuedReport", { reportId: r.id }).catch(() => null);
    this.detail.hidden = false;
    // Shown as text: a report's contents never become markup.
    this.detail.textContent = full ? JSON.stringify(full, null, 2) : "This report is no longer in the queue.";
  }

  async sendAll(): Promise<void> {
    const intake = this.intake();
    if (!intake) {
      this.store.notify("warning", "No address for problem reports is set, so nothing was sent.");
      return;
    }
    this.sending = true;
    this.render();
    const outcomes: SendOutcome[] = [];
    for (const r of this.reports.filter((x) => x.readable)) {
      try {
        outcomes.push(await sendReport(this.bridge, intake, r));
      } catch (e) {
        this.store.notify("error", "Sending a report: " + describeError(e));
        outcomes.push("network");
      }
    }
    this.sending = false;
    const sent = outcomes.filter((o) => o === "sent").length;
    const kept = outcomes.filter((o) => o === "network" || o === "server_error").length;
    const refused = outcomes.length - sent - kept;
    const parts = [`${sent} of ${outcomes.length} report${outcomes.length === 1 ? "" : "s"} sent.`];
    if (refused) parts.push(`${refused} could not be accepted.`);
    if (kept) parts.push(`${kept} will be tried again at the next start.`);
    this.store.notify(sent === outcomes.length ? "info" : "warning", parts.join(" "));
    this.hide();
  }
}
