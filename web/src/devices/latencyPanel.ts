// Recording latency: the manual adjustment (-500..500 ms), whether it shifts
// new takes, the legacy override, and the calibration wizard that measures
// the round trip through a cable from an output to an input.
import { describeError, type BridgeClient } from "../bridge/client";
import { h, setText } from "../ui/dom";

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function num(v: unknown, fallback = 0): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

export class LatencyPanel {
  readonly el: HTMLElement;
  private readonly manual = h("input", { type: "number", min: -500, max: 500, step: 0.1, "data-testid": "latency-manual", "aria-label": "Manual latency adjustment in milliseconds" });
  private readonly shift = h("input", { type: "checkbox", "data-testid": "latency-shift" });
  private readonly legacy = h("input", { type: "checkbox", "data-testid": "latency-legacy" });
  private readonly legacyMs = h("input", { type: "number", step: 0.1, "data-testid": "latency-legacy-ms", "aria-label": "Override in milliseconds" });
  private readonly total = h("span", { "data-testid": "latency-total" });
  private readonly error = h("div", { class: "control-error", role: "alert", hidden: true, "data-testid": "latency-error" });
  private readonly wizard: HTMLElement;
  private readonly wizardText = h("p", { "data-testid": "calibration-text" });
  private readonly startButton = h("button", { type: "button", "data-testid": "calibration-start" }, "Start");
  private readonly cancelButton = h("button", { type: "button", "data-testid": "calibration-cancel", hidden: true }, "Cancel");
  private running = false;

  constructor(private readonly bridge: BridgeClient) {
    this.wizard = h(
      "div",
      { class: "calibration", "data-testid": "calibration", hidden: true },
      h("h4", {}, "Calibrate latency"),
      this.wizardText,
      h("div", { class: "dialog-buttons" }, this.cancelButton, this.startButton),
    );
    const calibrate = h("button", { type: "button", "data-testid": "calibrate", onclick: () => this.openWizard() }, "Calibrate…");
    this.el = h(
      "fieldset",
      { class: "latency-panel" },
      h("legend", {}, "Recording latency"),
      h("label", { class: "device-row" }, h("span", {}, "Adjust (ms)"), this.manual),
      h("label", { class: "device-row" }, h("span", {}, "Shift new takes by it"), this.shift),
      h("label", { class: "device-row" }, h("span", {}, "Override (older sessions)"), this.legacy, this.legacyMs),
      h("div", { class: "device-row" }, h("span", {}, "Compensation"), this.total),
      this.error,
      calibrate,
      this.wizard,
    );
    this.manual.addEventListener("change", () => {
      const ms = Math.max(-500, Math.min(500, Number(this.manual.value) || 0));
      void this.set("latency.setManualAdjust", { ms });
    });
    this.shift.addEventListener("change", () => void this.set("latency.setManualRegionShiftEnabled", { enabled: this.shift.checked }));
    const legacy = () => void this.set("latency.setLegacyCompensation", { hasOverride: this.legacy.checked, ms: Number(this.legacyMs.value) || 0 });
    this.legacy.addEventListener("change", legacy);
    this.legacyMs.addEventListener("change", legacy);
    this.startButton.addEventListener("click", () => void this.calibrate());
    this.cancelButton.addEventListener("click", () => void this.cancel());
    bridge.on("latencyCalibrationResult", (d) => this.takeResult(d));
  }

  async reload(): Promise<void> {
    this.show(await this.bridge.call("latency.getInfo").catch(() => null));
  }

  private show(info: unknown): void {
    const o = obj(info);
    if (!o) return;
    if (document.activeElement !== this.manual) this.manual.value = String(num(o.manualAdjustMs));
    this.shift.checked = o.manualRegionShiftEnabled === true;
    setText(this.total, `${num(o.totalCompensationMs).toFixed(1)} ms (automatic ${num(o.autoCompensationMs).toFixed(1)} ms)`);
  }

  private async set(method: string, params: Record<string, unknown>): Promise<void> {
    this.error.hidden = true;
    try {
      this.show(await this.bridge.call(method, params));
    } catch (e) {
      setText(this.error, describeError(e));
      this.error.hidden = false;
      await this.reload();
    }
  }

  openWizard(): void {
    this.wizard.hidden = false;
    setText(this.wizardText, "Connect a cable from an audio output to an audio input, turn the volume down, then press Start.");
    this.startButton.hidden = false;
    setText(this.startButton, "Start");
  }

  get calibrating(): boolean {
    return this.running;
  }

  closeWizard(): void {
    if (this.running) void this.cancel();
    this.wizard.hidden = true;
  }

  private async calibrate(): Promise<void> {
    if (this.running) return;
    this.running = true;
    this.wizard.dataset.state = "measuring";
    this.startButton.hidden = true;
    this.cancelButton.hidden = false;
    setText(this.wizardText, "Measuring… a short signal plays through the cable.");
    try {
      const reply = obj(await this.bridge.call("latency.calibrate", { inputDeviceId: "", outputDeviceId: "" }));
      // A second calibration is refused with a plain error object.
      if (reply && typeof reply.error === "string") throw new Error(reply.error);
    } catch (e) {
      this.fail(describeError(e));
    }
  }

  private async cancel(): Promise<void> {
    if (!this.running) return;
    this.running = false;
    await this.bridge.call("latency.cancel").catch(() => undefined);
    this.wizard.dataset.state = "cancelled";
    setText(this.wizardText, "Calibration cancelled.");
    this.cancelButton.hidden = true;
    this.startButton.hidden = false;
  }

  private fail(sentence: string): void {
    this.running = false;
    this.wizard.dataset.state = "failed";
    setText(this.wizardText, sentence);
    this.cancelButton.hidden = true;
    this.startButton.hidden = false;
    setText(this.startButton, "Retry");
  }

  private takeResult(d: unknown): void {
    const o = obj(d);
    // A result nobody waits for (cancelled, or of another page) changes nothing.
    if (!o || !this.running || typeof o.success !== "boolean") return;
    if (!o.success) {
      this.fail(typeof o.error === "string" && o.error ? o.error : "Could not detect calibration signal.");
      return;
    }
    this.running = false;
    this.wizard.dataset.state = "done";
    setText(this.wizardText, `Measured ${num(o.measuredLatencyMs).toFixed(2)} ms round trip (device reports ${num(o.deviceLatencyMs).toFixed(2)} ms, residual ${num(o.residualMs).toFixed(2)} ms).`);
    this.cancelButton.hidden = true;
    this.startButton.hidden = false;
    setText(this.startButton, "Measure again");
    void this.reload();
  }
}
