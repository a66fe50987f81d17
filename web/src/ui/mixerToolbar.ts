// The mixer's tool bar: add a bus, the meters' tap point (pre- or
// post-fader) and the session's pan law, named for users.
import type { MixActions } from "../mix/mixActions";
import type { Store } from "../state/store";
import { h, setText, toggleClass } from "./dom";
import { ControlError } from "./controlError";

export const panLaws: { depthDb: number; label: string }[] = [
  { depthDb: -2.5, label: "-2.5 dB: soft centre" },
  { depthDb: -3, label: "-3 dB: constant power" },
  { depthDb: -4.5, label: "-4.5 dB: compromise" },
  { depthDb: -6, label: "-6 dB: linear (mono-safe)" },
];

export function createMixerToolbar(store: Store, mix: MixActions): HTMLElement {
  const name = h("input", { class: "bus-name", type: "text", placeholder: "Bus name", "aria-label": "New bus name", "data-testid": "bus-name", maxlength: 200, spellcheck: "false" });
  const add = h("button", { class: "add-btn", type: "button", "data-testid": "add-bus", title: "Add a bus (an effect return or a group)" }, "+ Bus");
  const busError = new ControlError();
  const createBus = async () => {
    add.disabled = true;
    const sentence = await mix.createBus(name.value);
    add.disabled = false;
    busError.show(sentence);
    if (!sentence) name.value = "";
  };
  add.addEventListener("click", createBus);
  name.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key === "Enter") createBus();
  });

  const meterTap = h("button", { class: "toolbar-toggle", type: "button", "data-testid": "meter-prefader", title: "Meters read before or after the faders" });
  const meterError = new ControlError();
  meterTap.addEventListener("click", async () => meterError.show(await mix.setMeterPreFader(!store.get().meterPreFader)));

  const law = h("select", { class: "pan-law", "aria-label": "Pan law", title: "Pan law of the session: the level of a centred signal", "data-testid": "pan-law" }, ...panLaws.map((l) => h("option", { value: String(l.depthDb) }, l.label)));
  const lawError = new ControlError();
  law.addEventListener("change", async () => {
    const sentence = await mix.setPanDepth(Number(law.value));
    lawError.show(sentence);
    law.value = String(store.get().panDepthDb);
  });

  const selection = h("span", { class: "mix-selection", "data-testid": "mix-selection" });
  const bar = h(
    "div",
    { class: "mixer-toolbar", role: "toolbar", "aria-label": "Mixer" },
    h("span", { class: "section-title" }, "Mixer"),
    selection,
    h("span", { class: "toolbar-group" }, name, add, busError.el),
    h("span", { class: "toolbar-group" }, meterTap, meterError.el),
    h("span", { class: "toolbar-group session-settings", title: "Session settings" }, h("label", { class: "toolbar-label" }, "Session pan law"), law, lawError.el),
  );

  // Most store changes (a fader drag makes one a frame) touch none of these.
  let shown: { preFader: boolean; panDepth: number; selection: string[] } | null = null;
  store.subscribe((s) => {
    // The law's choice follows the store once it is not being chosen, whatever changed.
    if (document.activeElement !== law && law.value !== String(s.panDepthDb)) law.value = String(s.panDepthDb);
    if (shown && shown.preFader === s.meterPreFader && shown.panDepth === s.panDepthDb && shown.selection === s.mixSelection) return;
    shown = { preFader: s.meterPreFader, panDepth: s.panDepthDb, selection: s.mixSelection };
    setText(meterTap, s.meterPreFader ? "Meters: pre-fader" : "Meters: post-fader");
    toggleClass(meterTap, "active", s.meterPreFader);
    meterTap.setAttribute("aria-pressed", String(s.meterPreFader));
    setText(selection, s.mixSelection.length > 1 ? `${s.mixSelection.length} strips selected: their faders move together` : "");
  });
  return bar;
}
