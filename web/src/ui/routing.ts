// A strip's output selector: the master, a bus, another track or no output.
// A route the engine refuses (a track to itself, a loop through a bus) shows
// the engine's sentence at the selector and the selector goes back to the
// route the engine holds.
import { outputChoiceOf, parseOutputChoice, type MixActions } from "../mix/mixActions";
import type { Track } from "../state/model";
import { h } from "./dom";
import { ControlError } from "./controlError";

export class OutputSelector {
  readonly el: HTMLElement;
  private readonly select = h("select", { class: "output-select", "aria-label": "Output", title: "Output", "data-testid": "output-select" });
  private readonly error = new ControlError();
  private track!: Track;
  private optionsKey = "";

  constructor(private readonly mix: MixActions, private readonly tracks: () => Track[]) {
    this.el = h("div", { class: "output" }, this.select, this.error.el);
    // The engine's bus list is read when the user opens the selector, so a bus
    // made elsewhere is offered before its list push arrives.
    this.select.addEventListener("mousedown", () => {
      this.fill();
      void this.mix.listBuses().then(() => this.fill());
    });
    this.select.addEventListener("focus", () => this.fill());
    this.select.addEventListener("keydown", () => this.fill());
    this.select.addEventListener("change", async () => {
      const choice = parseOutputChoice(this.select.value);
      if (!choice) return;
      const sentence = await this.mix.setOutput(this.track.id, choice);
      this.error.show(sentence);
      this.showCurrent();
    });
  }

  // `destinationsChanged`: another track was added, removed or renamed.
  update(track: Track, destinationsChanged = false): void {
    const choice = outputChoiceOf(track);
    const unchanged = this.track !== undefined && !destinationsChanged && choice === outputChoiceOf(this.track);
    this.track = track;
    if (unchanged) return;
    // A mixer of many strips would build every strip's full list at once:
    // the lists are filled when the page is idle, or at once when the user
    // reaches for the selector; until then it shows its route alone.
    if (this.destinationsKey() !== this.optionsKey) pendingFills.add(this);
    scheduleFills();
    this.showCurrent();
  }

  private destinationsKey(): string {
    return this.tracks()
      .filter((t) => t.type !== "master" && t.id !== this.track.id)
      .map((t) => `${t.id}|${t.isBus}|${t.name}`)
      .join(";");
  }

  // Kept cheap: the options are rebuilt only when the list of destinations changed.
  fill(): void {
    pendingFills.delete(this);
    const all = this.tracks();
    const others = all.filter((t) => t.type !== "master" && t.id !== this.track.id);
    const key = others.map((t) => `${t.id}|${t.isBus}|${t.name}`).join(";");
    if (key === this.optionsKey) return;
    this.optionsKey = key;
    const buses = others.filter((t) => t.isBus);
    const tracks = others.filter((t) => !t.isBus);
    const options: (HTMLOptionElement | HTMLOptGroupElement)[] = [h("option", { value: "master" }, "Master"), h("option", { value: "none" }, "No output")];
    if (buses.length) options.push(h("optgroup", { label: "Buses" }, ...buses.map((b) => h("option", { value: `bus:${b.id}` }, b.name))));
    if (tracks.length) options.push(h("optgroup", { label: "Tracks" }, ...tracks.map((t) => h("option", { value: `track:${t.id}` }, t.name))));
    this.select.replaceChildren(...options);
    this.showCurrent();
  }

  private labelOf(choice: string): string {
    if (choice === "master") return "Master";
    if (choice === "none") return "No output";
    const m = /^(bus|track):(.+)$/.exec(choice);
    const target = m ? this.tracks().find((t) => t.id === m[2]) : undefined;
    if (target) return target.name;
    return choice.startsWith("device") ? "Device" : "Other";
  }

  private showCurrent(): void {
    const current = outputChoiceOf(this.track);
    if (![...this.select.options].some((o) => o.value === current)) {
      // A route the list does not hold yet (not filled, or a hardware output): shown as such.
      this.select.append(h("option", { value: current }, this.labelOf(current)));
    }
    if (this.select.value !== current) this.select.value = current;
    this.select.title = "Output: " + (this.select.selectedOptions[0]?.textContent ?? "");
  }
}

const pendingFills = new Set<OutputSelector>();
let fillsScheduled = false;

function scheduleFills(): void {
  if (fillsScheduled || !pendingFills.size) return;
  fillsScheduled = true;
  const idle = (window as unknown as { requestIdleCallback?: (cb: (d: { timeRemaining(): number }) => void, o?: { timeout: number }) => void }).requestIdleCallback;
  const run = (deadline: { timeRemaining(): number }) => {
    fillsScheduled = false;
    let filled = 0;
    for (const selector of pendingFills) {
      if (filled > 0 && deadline.timeRemaining() < 2) break;
      if (!selector.el.isConnected) pendingFills.delete(selector);
      else selector.fill();
      filled++;
    }
    scheduleFills();
  };
  if (idle) idle(run, { timeout: 500 });
  else {
    window.setTimeout(() => {
      const start = performance.now();
      run({ timeRemaining: () => 8 - (performance.now() - start) });
    }, 16);
  }
}
