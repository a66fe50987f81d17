// Audio and MIDI settings: driver, devices, buffer size, low-latency
// monitoring, MIDI inputs and the latency figures. Every change is one device
// action: the controls wait for its reply, show what the engine answered, and
// after a refusal show the engine's sentence and go back to the engine's values.
import { describeError, type BridgeClient } from "../bridge/client";
import type { Store } from "../state/store";
import { h, setText } from "../ui/dom";
import { LatencyPanel } from "./latencyPanel";

export interface DriverSettings {
  driverTypes: string[];
  currentDriverType: string;
  bufferSizes: number[];
  currentBufferSize: number;
  sampleRate: number;
  inputLatencyMs: number;
  outputLatencyMs: number;
  autoLowLatencyMonitoring: boolean;
  hasControlPanel: boolean;
}

export interface AudioDevice {
  id: string;
  name: string;
  isInput: boolean;
  isDefault: boolean;
}

export interface MidiDevice {
  id: string;
  name: string;
  isEnabled: boolean;
}

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function num(v: unknown, fallback = 0): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

export function readDriverSettings(v: unknown): DriverSettings | null {
  const o = obj(v);
  if (!o || !Array.isArray(o.driverTypes)) return null;
  return {
    driverTypes: o.driverTypes.filter((x): x is string => typeof x === "string"),
    currentDriverType: typeof o.currentDriverType === "string" ? o.currentDriverType : "",
    bufferSizes: Array.isArray(o.bufferSizes) ? o.bufferSizes.map((x) => num(x, NaN)).filter((x) => x > 0) : [],
    currentBufferSize: num(o.currentBufferSize),
    sampleRate: num(o.sampleRate),
    inputLatencyMs: num(o.inputLatencyMs),
    outputLatencyMs: num(o.outputLatencyMs),
    autoLowLatencyMonitoring: o.autoLowLatencyMonitoring === true,
    hasControlPanel: o.hasControlPanel === true,
  };
}

export function readAudioDevices(v: unknown): AudioDevice[] | null {
  if (!Array.isArray(v)) return null;
  const out: AudioDevice[] = [];
  for (const item of v) {
    const o = obj(item);
    if (!o || typeof o.id !== "string") continue;
    out.push({ id: o.id, name: typeof o.name === "string" ? o.name : o.id, isInput: o.isInput === true, isDefault: o.isDefault === true });
  }
  return out;
}

export function readMidiDevices(v: unknown): MidiDevice[] | null {
  if (!Array.isArray(v)) return null;
  const out: MidiDevice[] = [];
  for (const item of v) {
    const o = obj(item);
    if (!o || typeof o.id !== "string") continue;
    out.push({ id: o.id, name: typeof o.name === "string" ? o.name : o.id, isEnabled: o.isEnabled === true });
  }
  return out;
}

function select(testId: string, label: string): HTMLSelectElement {
  return h("select", { "data-testid": testId, "aria-label": label });
}

function fill(sel: HTMLSelectElement, options: [string, string][], value: string): void {
  sel.replaceChildren(...options.map(([v, text]) => h("option", { value: v }, text)));
  sel.value = value;
}

export class DeviceSettings {
  readonly el: HTMLElement;
  private readonly status = h("div", { class: "device-status", "data-testid": "device-status", role: "status" });
  private readonly error = h("div", { class: "device-error control-error", "data-testid": "device-error", role: "alert", hidden: true });
  private readonly driver = select("driver-type", "Audio driver");
  private readonly buffer = select("buffer-size", "Buffer size");
  private readonly input = select("audio-input", "Audio input device");
  private readonly output = select("audio-output", "Audio output device");
  private readonly midiInput = select("midi-input", "Preferred MIDI input");
  private readonly lowLatency = h("input", { type: "checkbox", "data-testid": "auto-low-latency" });
  private readonly controlPanel = h("button", { type: "button", "data-testid": "driver-panel", hidden: true }, "Driver settings…");
  private readonly rate = h("span", { "data-testid": "sample-rate" });
  private readonly latencyFigures = h("span", { "data-testid": "device-latency" });
  readonly latency: LatencyPanel;
  private settings: DriverSettings | null = null;
  private devices: AudioDevice[] = [];
  private busy = false;
  // The controls that open the settings: a press on one is no press outside.
  readonly openers: HTMLElement[] = [];
  // Closed as a menu is: by Escape, or by a press outside it (except while a
  // calibration runs, which a stray press would end).
  private readonly onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    this.hide();
  };
  private readonly onPress = (e: PointerEvent) => {
    const t = e.target as Node | null;
    if (!t || this.el.contains(t) || this.openers.some((o) => o.contains(t)) || this.latency.calibrating) return;
    this.hide();
  };

  constructor(private readonly bridge: BridgeClient, private readonly store: Store) {
    this.latency = new LatencyPanel(bridge);
    const close = h("button", { type: "button", "data-testid": "device-settings-close", onclick: () => this.hide() }, "Close");
    const row = (label: string, control: HTMLElement) => h("label", { class: "device-row" }, h("span", {}, label), control);
    this.el = h(
      "div",
      { class: "dialog device-settings", role: "dialog", "aria-label": "Audio and MIDI settings", "data-testid": "device-settings", hidden: true },
      h("h3", {}, "Audio and MIDI settings"),
      row("Driver", this.driver),
      row("Input", this.input),
      row("Output", this.output),
      row("Buffer size", this.buffer),
      h("div", { class: "device-row" }, h("span", {}, "Sample rate"), this.rate),
      h("div", { class: "device-row" }, h("span", {}, "Latency"), this.latencyFigures),
      row("Low-latency monitoring while recording", this.lowLatency),
      this.controlPanel,
      row("MIDI input", this.midiInput),
      this.status,
      this.error,
      this.latency.el,
      h("div", { class: "dialog-buttons" }, close),
    );
    this.driver.addEventListener("change", () => void this.act("devices.setDriverType", { driverType: this.driver.value }, "settings"));
    this.buffer.addEventListener("change", () => void this.act("devices.setBufferSize", { bufferSize: Number(this.buffer.value) }, "settings"));
    this.lowLatency.addEventListener("change", () => void this.act("devices.setAutoLowLatencyMonitoring", { enabled: this.lowLatency.checked }, "settings"));
    this.input.addEventListener("change", () => void this.act("devices.setPreferredInput", { deviceId: this.input.value }, "devices"));
    this.output.addEventListener("change", () => void this.act("devices.setPreferredOutput", { deviceId: this.output.value }, "devices"));
    this.controlPanel.addEventListener("click", () => void this.act("devices.showDriverControlPanel", {}, "settings"));
    this.midiInput.addEventListener("change", () => void this.act("devices.setPreferredMidiInput", { deviceId: this.midiInput.value }, "midi"));
  }

  get shown(): boolean {
    return !this.el.hidden;
  }

  async show(): Promise<void> {
    if (this.el.hidden) {
      document.addEventListener("keydown", this.onKey, true);
      document.addEventListener("pointerdown", this.onPress, true);
    }
    this.el.hidden = false;
    await this.reload();
  }

  toggle(): void {
    if (this.shown) this.hide();
    else void this.show();
  }

  hide(): void {
    this.el.hidden = true;
    document.removeEventListener("keydown", this.onKey, true);
    document.removeEventListener("pointerdown", this.onPress, true);
    this.latency.closeWizard();
  }

  // Every list as the engine has it now.
  async reload(): Promise<void> {
    const [settings, audio, midi, latency] = await Promise.all([
      this.bridge.call("devices.getDriverSettings").catch(() => null),
      this.bridge.call("devices.getAudio").catch(() => null),
      this.bridge.call("devices.getMidi").catch(() => null),
      this.bridge.call("devices.getLatency").catch(() => null),
    ]);
    this.showSettings(readDriverSettings(settings));
    this.showDevices(readAudioDevices(audio));
    this.showMidi(readMidiDevices(midi));
    const l = obj(latency);
    if (l) setText(this.latencyFigures, `in ${num(l.inputLatencyMs).toFixed(1)} ms, out ${num(l.outputLatencyMs).toFixed(1)} ms, round trip ${num(l.roundTripMs).toFixed(1)} ms`);
    await this.latency.reload();
  }

  private showSettings(s: DriverSettings | null): void {
    if (!s) return;
    this.settings = s;
    fill(this.driver, s.driverTypes.map((t) => [t, t]), s.currentDriverType);
    const sizes = s.bufferSizes.includes(s.currentBufferSize) || !s.currentBufferSize ? s.bufferSizes : [...s.bufferSizes, s.currentBufferSize].sort((a, b) => a - b);
    fill(this.buffer, sizes.map((b) => [String(b), `${b} samples`]), String(s.currentBufferSize));
    this.lowLatency.checked = s.autoLowLatencyMonitoring;
    this.controlPanel.hidden = !s.hasControlPanel;
    setText(this.rate, s.sampleRate > 0 ? `${s.sampleRate} Hz` : "No device open");
  }

  private showDevices(list: AudioDevice[] | null): void {
    if (!list) return;
    this.devices = list;
    const pick = (input: boolean) => list.filter((d) => d.isInput === input);
    const current = (input: boolean) => pick(input).find((d) => d.isDefault)?.id ?? "";
    fill(this.input, [["__none__", "No input"], ...pick(true).map((d): [string, string] => [d.id, d.name])], current(true) || "__none__");
    fill(this.output, pick(false).map((d): [string, string] => [d.id, d.name]), current(false));
  }

  private showMidi(list: MidiDevice[] | null): void {
    if (!list) return;
    const chosen = list.find((d) => d.isEnabled && d.id !== "all_midi_in")?.id ?? "all_midi_in";
    fill(this.midiInput, list.map((d): [string, string] => [d.id, d.id === "all_midi_in" ? "All MIDI inputs" : d.name]), chosen);
  }

  // One device action: the controls wait, then show the reply or the refusal.
  private async act(method: string, params: Record<string, unknown>, answers: "settings" | "devices" | "midi"): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.el.classList.add("busy");
    this.error.hidden = true;
    setText(this.status, "Applying…");
    for (const c of this.controls()) c.disabled = true;
    try {
      const reply = await this.bridge.call(method, params);
      if (answers === "settings") this.showSettings(readDriverSettings(reply));
      else if (answers === "devices") this.showDevices(readAudioDevices(reply));
      else this.showMidi(readMidiDevices(reply));
      setText(this.status, this.settings ? `${this.settings.currentDriverType} · ${this.settings.currentBufferSize} samples · ${this.settings.sampleRate} Hz` : "Done.");
      // The other lists may have changed with the device.
      await this.reload();
    } catch (e) {
      setText(this.status, "");
      setText(this.error, describeError(e));
      this.error.hidden = false;
      await this.reload();
    } finally {
      for (const c of this.controls()) c.disabled = false;
      this.busy = false;
      this.el.classList.remove("busy");
    }
  }

  private controls(): (HTMLSelectElement | HTMLInputElement | HTMLButtonElement)[] {
    return [this.driver, this.buffer, this.input, this.output, this.midiInput, this.lowLatency, this.controlPanel];
  }

  notify(text: string): void {
    this.store.notify("warning", text);
  }

  knownDevices(): AudioDevice[] {
    return this.devices;
  }
}
