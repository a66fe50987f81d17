// Transport bar: play, pause, stop, loop and click; position as bars:beats and
// minutes:seconds; tempo and time signature editing; the view switch.
import type { Actions } from "../actions";
import { formatBarsBeats, formatMinutesSeconds } from "../state/model";
import type { Store } from "../state/store";
import type { PlayheadClock } from "./playhead";
import { h, iconButton, setText, toggleClass } from "./dom";

function editableField(label: string, testId: string, commit: (text: string) => void): HTMLInputElement {
  const input = h("input", { class: "lcd-input", type: "text", "aria-label": label, title: label, "data-testid": testId, spellcheck: "false", autocomplete: "off" });
  let before = "";
  input.addEventListener("focus", () => {
    before = input.value;
    input.select();
  });
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      input.blur();
    } else if (e.key === "Escape") {
      input.value = before;
      before = "\u0000"; // nothing to commit
      input.blur();
    }
  });
  input.addEventListener("blur", () => {
    if (before !== "\u0000" && input.value !== before) commit(input.value);
  });
  return input;
}

export function createTransportBar(store: Store, actions: Actions, clock: PlayheadClock): HTMLElement {
  const play = iconButton("play", "Play (Space)", () => actions.play(), "transport-btn play");
  const pause = iconButton("pause", "Pause", () => actions.pause(), "transport-btn");
  const stop = iconButton("stop", "Stop (Space)", () => actions.stop(), "transport-btn");
  const toStart = iconButton("start", "Go to start (Home)", () => actions.seek(0), "transport-btn");
  const loop = iconButton("loop", "Loop (L)", () => actions.toggleLoop(), "transport-btn toggle loop");
  const click = iconButton("metronome", "Metronome click", () => actions.setMetronome(!store.get().transport.metronomeEnabled), "transport-btn toggle");
  play.dataset.testid = "play";
  pause.dataset.testid = "pause";
  stop.dataset.testid = "stop";
  loop.dataset.testid = "loop";
  toStart.dataset.testid = "to-start";

  const bars = h("span", { class: "lcd-main", "data-testid": "position-bars" }, "1.1.1");
  const time = h("span", { class: "lcd-sub", "data-testid": "position-time" }, "0:00.000");

  const tempo = editableField("Tempo in beats per minute", "tempo", (text) => {
    const bpm = Number(text.replace(",", "."));
    if (!Number.isFinite(bpm) || bpm <= 0) {
      store.notify("warning", "The tempo must be a number of beats per minute above zero.");
      tempo.value = store.get().transport.tempoBpm.toFixed(2).replace(/\.?0+$/, "");
      return;
    }
    actions.setTempo(bpm);
  });
  const signature = editableField("Time signature, for example 3/4", "time-signature", (text) => {
    const m = /^\s*(\d+)\s*\/\s*(\d+)\s*$/.exec(text);
    if (!m) {
      store.notify("warning", "Write the time signature as beats/note value, for example 3/4.");
      const sig = store.get().transport.timeSignature;
      signature.value = `${sig.numerator}/${sig.denominator}`;
      return;
    }
    actions.setTimeSignature(Number(m[1]), Number(m[2]));
  });

  const arrangeTab = h("button", { class: "tab", type: "button", "data-testid": "view-arrange", onclick: () => store.update({ view: "arrange" }) }, "Arrange");
  const mixTab = h("button", { class: "tab", type: "button", "data-testid": "view-mix", title: "Mixer (X)", onclick: () => store.update({ view: "mix" }) }, "Mix");

  const bar = h(
    "div",
    { class: "transport", role: "toolbar", "aria-label": "Transport" },
    h("div", { class: "transport-group" }, toStart, stop, play, pause),
    h("div", { class: "transport-group" }, loop, click),
    // The position, tempo and signature keep together when the bar takes a second line.
    h(
      "div",
      { class: "transport-readouts" },
      h("div", { class: "lcd", "aria-label": "Position" }, bars, time),
      h("div", { class: "lcd lcd-small" }, h("label", { class: "lcd-label" }, "BPM"), tempo),
      h("div", { class: "lcd lcd-small" }, h("label", { class: "lcd-label" }, "SIG"), signature),
    ),
    h("span", { class: "spacer" }),
    h("div", { class: "tabs", role: "tablist" }, arrangeTab, mixTab),
  );

  store.subscribe((s) => {
    const t = s.transport;
    toggleClass(play, "active", t.isPlaying);
    play.setAttribute("aria-pressed", String(t.isPlaying));
    toggleClass(loop, "active", !!t.loop);
    loop.setAttribute("aria-pressed", String(!!t.loop));
    toggleClass(click, "active", t.metronomeEnabled);
    click.setAttribute("aria-pressed", String(t.metronomeEnabled));
    // Fields are written only when their text differs: every write of a
    // field's value makes the browser work out the page's layout again.
    const tempoText = String(Math.round(t.tempoBpm * 100) / 100);
    const signatureText = `${t.timeSignature.numerator}/${t.timeSignature.denominator}`;
    if (document.activeElement !== tempo && tempo.value !== tempoText) tempo.value = tempoText;
    if (document.activeElement !== signature && signature.value !== signatureText) signature.value = signatureText;
    toggleClass(arrangeTab, "active", s.view === "arrange");
    toggleClass(mixTab, "active", s.view === "mix");
    arrangeTab.setAttribute("aria-selected", String(s.view === "arrange"));
    mixTab.setAttribute("aria-selected", String(s.view === "mix"));
  });

  const showPosition = (ticks: number, millis: number) => {
    setText(bars, formatBarsBeats(ticks, store.get().transport.timeSignature));
    setText(time, formatMinutesSeconds(millis));
  };
  clock.onTick(showPosition);
  // A new time signature changes the bars of the same position.
  store.subscribe(() => {
    const p = clock.now();
    showPosition(p.ticks, p.millis);
  });
  return bar;
}
