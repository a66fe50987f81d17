// Sending the open session to support: the engine packs a compressed copy of
// the session's project file and the recent breadcrumbs, the page uploads
// both to the support storage under the case id, and the packed files are
// deleted again whatever happened.
import { describeError, type BridgeClient } from "../bridge/client";
import type { Store } from "../state/store";
import { h, setText } from "../ui/dom";
import type { ProjectPathWatch } from "../services/projectPathWatch";

export const caseIdPattern = /^[A-Za-z0-9_-]{1,128}$/;

const errorTexts: Record<string, string> = {
  project_not_found: "The session's file could not be found. Save the session and try again.",
  project_unreadable: "The session's file could not be read completely.",
  tvs_write_failed: "The copy of the session could not be written.",
  invalid_max_bytes: "The size limit for the case is not valid.",
};

export function caseErrorText(code: string): string {
  return errorTexts[code] ?? `The session could not be prepared (${code || "unknown error"}).`;
}

function fileName(path: string): string {
  return path.split("/").pop() ?? path;
}

function sessionId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return "s" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export class SupportCase {
  readonly el: HTMLElement;
  private readonly input: HTMLInputElement;
  private readonly status = h("p", { class: "support-status", role: "status", "data-testid": "support-status" });
  private readonly sendButton: HTMLButtonElement;
  private busy = false;
  // The largest session copy the storage takes.
  maxBytes = 200 * 1024 * 1024;

  constructor(private readonly bridge: BridgeClient, private readonly store: Store, private readonly storage: () => string, private readonly project: ProjectPathWatch) {
    this.input = h("input", { type: "text", maxlength: 128, autocomplete: "off", "data-testid": "support-case-id", id: "support-case-id" });
    this.sendButton = h("button", { class: "btn primary", type: "button", "data-testid": "support-send", onclick: () => void this.send() }, "Send");
    const cancel = h("button", { class: "btn", type: "button", "data-testid": "support-cancel", onclick: () => this.close() }, "Close");
    this.el = h(
      "section",
      { class: "support-dialog", hidden: true, role: "dialog", "aria-label": "Send session to support", "data-testid": "support-dialog" },
      h("strong", {}, "Send session to support"),
      h("label", { for: "support-case-id" }, "Case number"),
      this.input,
      this.status,
      h("div", { class: "update-buttons" }, cancel, this.sendButton),
    );
  }

  open(): void {
    this.el.hidden = false;
    setText(this.status, this.project.path ? "" : "Save the session first: support receives the saved session file.");
    requestAnimationFrame(() => this.input.focus());
  }

  close(): void {
    if (!this.busy) this.el.hidden = true;
  }

  private say(text: string): void {
    setText(this.status, text);
  }

  async send(): Promise<void> {
    if (this.busy) return;
    const caseId = this.input.value.trim();
    // Checked before anything is asked of the engine: the id names folders and addresses.
    if (!caseIdPattern.test(caseId)) {
      this.say("A case number is 1 to 128 letters, digits, \"_\" or \"-\".");
      return;
    }
    const storage = this.storage();
    if (!storage) {
      this.say("No address for support cases is set, so nothing was sent.");
      return;
    }
    if (!this.project.path) {
      this.say("Save the session first: support receives the saved session file.");
      return;
    }
    this.busy = true;
    this.sendButton.disabled = true;
    this.say("Preparing the session…");
    let paths: string[] = [];
    try {
      const r = await this.bridge.call<Record<string, unknown>>("diagnostics.prepareCaseUpload", { caseId, sessionId: sessionId(), projectPath: this.project.path, maxBytes: this.maxBytes });
      if (r?.status === "too_large") {
        const mb = Math.ceil(Number(r.tvsBytes) / 1024 / 1024);
        this.say(`The session is too large to send${Number.isFinite(mb) ? ` (${mb} MB)` : ""}. Please contact support for another way.`);
        return;
      }
      if (r?.status !== "ready") {
        this.say(caseErrorText(typeof r?.error === "string" ? r.error : ""));
        return;
      }
      paths = [r.tvsPath, r.breadcrumbsPath].filter((p): p is string => typeof p === "string" && p.length > 0);
      const base = storage.replace(/\/+$/, "") + "/" + encodeURIComponent(caseId) + "/";
      for (const p of paths) {
        this.say(`Uploading ${fileName(p)}…`);
        const up = await this.bridge.call<Record<string, unknown>>("fs.uploadFile", { localPath: p, url: base + encodeURIComponent(fileName(p)), contentType: p.endsWith(".gz") ? "application/gzip" : "application/octet-stream" });
        if (!up || up.success !== true) {
          const status = Number(up?.statusCode);
          this.say(`The upload failed${status > 0 ? ` (status ${status})` : ""}: ${String(up?.error ?? "no answer")}.`);
          return;
        }
      }
      // The packed copies go before the user is told it is done.
      await this.bridge.call("diagnostics.discardCaseUpload", { paths }).catch(() => undefined);
      paths = [];
      this.say(`The session was sent for case ${caseId}.`);
      this.store.notify("info", `The session was sent to support for case ${caseId}.`);
    } catch (e) {
      this.say("The session could not be sent: " + describeError(e));
    } finally {
      if (paths.length) await this.bridge.call("diagnostics.discardCaseUpload", { paths }).catch(() => undefined);
      this.busy = false;
      this.sendButton.disabled = false;
    }
  }
}
