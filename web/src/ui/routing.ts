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
    this.select.addEventListener("mousedown", () => void this.mix.listBuses().then(() => this.fill()));
    this.select.addEventListener("change", async () => {
      const choice = parseOutputChoice(this.select.value);
      if (!choice) return;
      const sentence = await this.mix.setOutput(this.track.id, choice);
      this.error.show(sentence);
      this.showCurrent();
    });
  }

  update(track: Track): void {
    this.track = track;
    this.fill();
    this.showCurrent();
  }

  // Kept cheap: the options are rebuilt only when the list of destinations changed.
  private fill(): void {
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
  }

  private showCurrent(): void {
    const current = outputChoiceOf(this.track);
    if (![...this.select.options].some((o) => o.value === current)) {
      // A route to something the page does not list (a hardware output): show it as such.
      this.select.append(h("option", { value: current }, current.startsWith("device") ? "Device" : "Other"));
    }
    if (this.select.value !== current) this.select.value = current;
    this.select.title = "Output: " + (this.select.selectedOptions[0]?.textContent ?? "");
  }
}
