// The window of a built-in plug-in: its controls from the page's table (for
// the EQ and the dynamics plug-ins behind their graph face, a tab away), the
// live graphs, a keyboard strip for instruments (drum names for the drum
// instruments), the sample content of the sample instruments and the effect
// designer's chain editor.
import { describeError } from "../../bridge/client";
import { h, setText } from "../../ui/dom";
import { builtinParameters, builtinTypeNames, shownParameterName, type BuiltinParameter } from "../builtinParameters";
import { readInsert, type Insert } from "../insertModel";
import { createFxDesigner } from "./fxDesigner";
import { HeldGestures } from "./heldGestures";
import { createParameterControl, tellInsertBypass, tellInsertGesture, type ParameterControl, type TellGesture } from "./parameterControls";
import { telemetryKinds, TelemetryView } from "./telemetryView";
import { createEqFace } from "../faces/eqFace";
import { createDynamicsFace, dynamicsFaceTypes } from "../faces/dynamicsFace";
import { FaceParameters } from "../faces/faceParameters";
import { WindowFrame, type SurfaceContext } from "./windowFrame";

const instrumentTypes = new Set(["SYNTH", "DRUM_MACHINE", "INSTRUMENT_SAMPLER", "DRUM_SAMPLER"]);
const drumTypes = new Set(["DRUM_MACHINE", "DRUM_SAMPLER"]);

// General MIDI percussion names of the notes the drum instruments answer
// (the clap, tambourine, cowbell and vibraslap keys play nothing there, so
// they have no pad).
export const drumNames: Record<number, string> = {
  35: "Acoustic Bass Drum", 36: "Bass Drum 1", 37: "Side Stick", 38: "Acoustic Snare", 40: "Electric Snare",
  41: "Low Floor Tom", 42: "Closed Hi-Hat", 43: "High Floor Tom", 44: "Pedal Hi-Hat", 45: "Low Tom", 46: "Open Hi-Hat",
  47: "Low-Mid Tom", 48: "Hi-Mid Tom", 49: "Crash Cymbal 1", 50: "High Tom", 51: "Ride Cymbal 1", 52: "Chinese Cymbal",
  53: "Ride Bell", 55: "Splash Cymbal", 57: "Crash Cymbal 2", 59: "Ride Cymbal 2",
};

// The EQ's parameters in the list: bands counted from 1 as the face counts
// them, and the type switches as menus naming what each choice is.
const eqTypeChoices: Record<string, true> = { band0Type: true, band1Type: true, band5Type: true, band6Type: true };
function listEntry(type: string, p: BuiltinParameter): BuiltinParameter {
  if (type !== "EQ") return p;
  const name = p.name === undefined ? undefined : shownParameterName(type, p.name);
  return eqTypeChoices[p.id] ? { ...p, name, kind: undefined } : { ...p, name };
}

export async function mountBuiltinSurface(ctx: SurfaceContext): Promise<void> {
  const frame = new WindowFrame(ctx);
  const insert = await frame.load();
  const body = h("div", { class: "builtin-body", "data-testid": "builtin-surface" });
  ctx.root.append(body);
  if (!insert) {
    setText(ctx.status, ctx.status.textContent || "This plug-in is no longer on its track.");
    await frame.ready(360, 120);
    return;
  }
  const type = insert.pluginType;
  document.body.dataset.pluginType = type;
  const title = h("span", { class: "builtin-title", "data-testid": "builtin-title" });
  title.textContent = builtinTypeNames[type] ?? insert.pluginName;
  const bypass = h("button", { class: "param-switch bypass", type: "button", role: "switch", "aria-label": "Bypass", "data-testid": "window-bypass" });
  const showBypass = (i: Insert) => bypass.setAttribute("aria-checked", String(i.bypassed));
  bypass.addEventListener("click", async () => {
    const bypassed = !(frame.insert?.bypassed ?? false);
    const r = await frame.call("inserts.setBypass", { insertId: ctx.insertId, bypassed });
    if (!r) return;
    tellInsertBypass(ctx.bridge, ctx.insertId, bypassed);
    void frame.load();
  });
  body.append(h("div", { class: "builtin-head" }, title, h("span", { class: "spacer" }), h("span", { class: "param-label" }, "Bypass"), bypass));

  // The controls: the table's, then any the engine lists that the table does not know.
  const table: BuiltinParameter[] = builtinParameters[type] ?? [];
  const known = new Set(table.map((p) => p.id));
  const extra: BuiltinParameter[] = Object.keys(insert.parameters)
    .filter((id) => !known.has(id))
    .map((id) => (typeof insert.parameters[id] === "string" ? { id, kind: "string", default: "" } : { id, name: id, min: 0, max: 1, step: 0, default: 0 }));
  const send = async (paramId: string, value: number | string): Promise<string | null> => {
    try {
      const updated = readInsert(await ctx.bridge.call("inserts.setParameter", { insertId: ctx.insertId, paramId, value }));
      if (updated) frame.setInsert(updated);
      return null;
    } catch (e) {
      return describeError(e);
    }
  };
  // Gestures go to the main page, which keeps the undo history and writes automation.
  // A control held when the window goes has its gesture ended with the engine's value.
  const held = new HeldGestures(
    (kind, parameterId, value, previousValue, cut) => tellInsertGesture(ctx.bridge, ctx.insertId, kind, parameterId, value, previousValue, cut),
    (parameterId) => frame.insert?.parameters[parameterId],
  );
  frame.onLeaving(() => held.endAll());
  const tell: TellGesture = held.tell;
  const controls: ParameterControl[] = [];
  const grid = h("div", { class: "param-grid", "data-testid": "param-grid" });
  const gridError = (paramId: string, sentence: string) => {
    const error = grid.querySelector<HTMLElement>(`[data-param-id="${paramId}"] [data-testid="param-error"]`);
    if (error) {
      setText(error, sentence);
      error.hidden = false;
    }
  };
  let designer: ReturnType<typeof createFxDesigner> | null = null;
  for (const p of [...table, ...extra]) {
    if (type === "TARNVELLE_FX_DESIGNER" && p.id === "chainJson") {
      designer = createFxDesigner(frame, () => frame.insert?.trackId ?? insert.trackId, () => void askForSize());
      continue;
    }
    const c = createParameterControl(listEntry(type, p), send, tell);
    controls.push(c);
    grid.append(c.el);
  }
  if (designer) body.append(designer.el);

  // The graph face of the types that have one, with the list a tab away.
  const faceParams = new FaceParameters(send, tell, () => frame.insert?.parameters ?? insert.parameters, gridError, () => face?.redraw());
  const eqFace = type === "EQ" ? createEqFace(faceParams, table) : null;
  const face = eqFace ?? (dynamicsFaceTypes.has(type) ? createDynamicsFace(type, faceParams, table) : null);
  if (face && controls.length) {
    body.append(createFaceTabs(face.el, grid));
  } else if (controls.length) body.append(grid);

  const telemetry = new TelemetryView(ctx.bridge, ctx.insertId, telemetryKinds(type), eqFace ? { spectrum: (bins) => eqFace.spectrum(bins) } : {});
  body.append(telemetry.el);

  if (instrumentTypes.has(type)) body.append(createKeyboard(frame, () => frame.insert?.trackId ?? insert.trackId, drumTypes.has(type)));
  if (type === "INSTRUMENT_SAMPLER" || type === "DRUM_SAMPLER") body.append(createContentStatus(frame, () => frame.insert));

  const show = (i: Insert) => {
    showBypass(i);
    for (const c of controls) c.show(i.parameters[c.id]);
    face?.redraw();
    telemetry.redraw();
  };
  frame.onInsert(show);
  show(insert);
  // A face asks for its least width (its bands side by side) even where the window starts narrower.
  // Only an overflow adds the right padding: without one the width already has it, and a window
  // opened at the size asked for last would grow by the padding each time.
  // The height is the content's whole height (the body scrolls what the
  // window cannot show): the engine keeps the window inside the work area.
  let sized = false;
  const askForSize = async () => {
    if (!sized) return;
    // Measured at its whole height, without a scroll bar (which would narrow
    // the content and lengthen it): the window asked for shows it so.
    const scrolled = body.scrollTop;
    body.style.flex = "none";
    body.style.overflow = "visible";
    const box = body.getBoundingClientRect();
    const style = getComputedStyle(body);
    const overflowWidth = body.scrollWidth > body.clientWidth ? body.scrollWidth + parseFloat(style.paddingRight || "0") : 0;
    body.style.flex = "";
    body.style.overflow = "";
    body.scrollTop = scrolled;
    await frame.ready(Math.max(360, box.width, overflowWidth), Math.max(200, box.height + 40));
  };
  await designer?.load();
  telemetry.start();
  sized = true;
  await askForSize();
}

// "Curve" and "Parameters": the face, or every parameter as a list. The
// choice is kept for the next window.
function createFaceTabs(face: HTMLElement, list: HTMLElement): HTMLElement {
  const key = "tarnvelle.pluginWindow.view";
  const tabs = h("div", { class: "face-tabs", role: "tablist" });
  const pages: [string, string, HTMLElement][] = [["curve", "Curve", face], ["list", "Parameters", list]];
  const buttons = pages.map(([id, name, page]) => {
    const b = h("button", { class: "face-tab", type: "button", role: "tab", "data-testid": `face-tab-${id}` }, name);
    b.addEventListener("click", () => show(id));
    page.setAttribute("role", "tabpanel");
    return b;
  });
  tabs.append(...buttons);
  const show = (id: string) => {
    pages.forEach(([pid, , page], i) => {
      page.hidden = pid !== id;
      buttons[i].setAttribute("aria-selected", String(pid === id));
    });
    try {
      localStorage.setItem(key, id);
    } catch {
      // A window without storage shows the curve next time.
    }
  };
  let first = "curve";
  try {
    if (localStorage.getItem(key) === "list") first = "list";
  } catch {
    // As above.
  }
  show(first);
  return h("div", { class: "face-box" }, tabs, face, list);
}

function createKeyboard(frame: WindowFrame, trackId: () => string, drums: boolean): HTMLElement {
  const keys = h("div", { class: drums ? "drum-pads" : "keyboard-strip", "data-testid": "keyboard" });
  const notes = drums ? Object.keys(drumNames).map(Number) : Array.from({ length: 37 }, (_, i) => 48 + i);
  for (const note of notes) {
    const black = [1, 3, 6, 8, 10].includes(note % 12);
    const key = h("button", { class: `key${black && !drums ? " black" : ""}`, type: "button", "data-note": note, "data-testid": "key", title: drums ? `${note}: ${drumNames[note]}` : `Note ${note}` });
    if (drums) key.textContent = drumNames[note];
    let down = false;
    key.addEventListener("pointerdown", (e) => {
      e.preventDefault();
      down = true;
      void frame.call("midi.previewNoteOn", { trackId: trackId(), pitch: note, velocity: 100 });
    });
    const release = () => {
      if (!down) return;
      down = false;
      void frame.call("midi.previewNoteOff", { trackId: trackId(), pitch: note });
    };
    key.addEventListener("pointerup", release);
    key.addEventListener("pointerleave", release);
    // A key played from the keyboard has no release to wait for: the
    // instrument plays a note of the preview's own length.
    key.addEventListener("click", (e) => {
      if (e.detail !== 0) return;
      void frame.call("midi.previewNote", { trackId: trackId(), pitch: note, velocity: 100, durationMs: 200 });
    });
    keys.append(key);
  }
  return keys;
}

// The sample instruments' content: which instruments are here, loading or missing.
// The drum sampler keeps its kit in the store as "drum-kit:" and the kit's id,
// two old kit ids standing for the kits that replaced them.
const oldKits: Record<string, string> = { "lofi-kit": "boom-bap-classic", "electro-808": "electronic-studio" };

function createContentStatus(frame: WindowFrame, insert: () => Insert | null): HTMLElement {
  const el = h("div", { class: "content-status", "data-testid": "content-status" });
  // By the id the store is asked for; each line names the instrument as its field does.
  const states = new Map<string, Record<string, unknown>>();
  const shown = () => {
    const p = insert()?.parameters ?? {};
    const out: { name: string; storeId: string }[] = [];
    for (const k of ["kit", "instrument1", "instrument2", "instrument3", "instrument4"]) {
      const v = p[k];
      if (typeof v !== "string" || v === "") continue;
      out.push({ name: v, storeId: k === "kit" ? `drum-kit:${oldKits[v] ?? v}` : v });
    }
    return out;
  };
  const draw = () => {
    el.replaceChildren(
      ...shown().map(({ name, storeId }) => {
        const s = states.get(storeId);
        const state = typeof s?.state === "string" ? s.state : "unknown";
        const offline = s?.needsConnection === true;
        const line = h("div", { class: "content-line", "data-testid": "content-line", "data-state": offline ? "offline" : state });
        const progress = typeof s?.progress === "number" ? ` ${Math.round(s.progress * 100)}%` : "";
        line.textContent = `${name}: ${offline ? "offline, waiting for a connection" : state === "downloading" ? "downloading" + progress : state}${typeof s?.error === "string" && s.error ? " (" + s.error + ")" : ""}`;
        return line;
      }),
    );
  };
  const ask = async () => {
    const list = shown().map((x) => x.storeId);
    if (!list.length) return draw();
    const r = await frame.call("instruments.contentStatus", { ids: list });
    if (Array.isArray(r)) for (const s of r) if (s && typeof s === "object" && typeof s.id === "string") states.set(s.id, s);
    draw();
  };
  frame.ctx.bridge.on<Record<string, unknown>>("sampleContentStatus", (d) => {
    if (!d || typeof d !== "object" || typeof d.id !== "string") return;
    states.set(d.id, d);
    // A push names the instrument by its current id; one shown under an old
    // name learns its state from the engine's answer, which keeps the name asked.
    if (shown().some((x) => x.storeId === d.id)) draw();
    else void ask();
  });
  frame.onInsert(() => void ask());
  void ask();
  return el;
}
