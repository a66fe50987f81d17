// The window of a built-in plug-in: its controls from the page's table, the
// live graphs, a keyboard strip for instruments (drum names for the drum
// instruments), the sample content of the sample instruments and the effect
// designer's chain editor.
import { describeError } from "../../bridge/client";
import { h, setText } from "../../ui/dom";
import { builtinParameters, builtinTypeNames, type BuiltinParameter } from "../builtinParameters";
import { readInsert, type Insert } from "../insertModel";
import { createFxDesigner } from "./fxDesigner";
import { createParameterControl, tellInsertGesture, type ParameterControl, type TellGesture } from "./parameterControls";
import { telemetryKinds, TelemetryView, type CurveSource } from "./telemetryView";
import { WindowFrame, type SurfaceContext } from "./windowFrame";

const instrumentTypes = new Set(["SYNTH", "DRUM_MACHINE", "INSTRUMENT_SAMPLER", "DRUM_SAMPLER"]);
const drumTypes = new Set(["DRUM_MACHINE", "DRUM_SAMPLER"]);

// General MIDI percussion names of the notes the drum instruments answer.
export const drumNames: Record<number, string> = {
  35: "Acoustic Bass Drum", 36: "Bass Drum 1", 37: "Side Stick", 38: "Acoustic Snare", 39: "Hand Clap", 40: "Electric Snare",
  41: "Low Floor Tom", 42: "Closed Hi-Hat", 43: "High Floor Tom", 44: "Pedal Hi-Hat", 45: "Low Tom", 46: "Open Hi-Hat",
  47: "Low-Mid Tom", 48: "Hi-Mid Tom", 49: "Crash Cymbal 1", 50: "High Tom", 51: "Ride Cymbal 1", 52: "Chinese Cymbal",
  53: "Ride Bell", 54: "Tambourine", 55: "Splash Cymbal", 56: "Cowbell", 57: "Crash Cymbal 2", 58: "Vibraslap", 59: "Ride Cymbal 2",
};

function num(v: number | string | undefined, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

// The response the EQ's settings describe: bells and shelves as smooth bumps
// in log frequency, the cut bands as slopes. For the eye, not for measuring.
function eqCurve(insert: () => Insert | null): CurveSource {
  return {
    responseDb(hz) {
      const p = insert()?.parameters ?? {};
      let db = 0;
      for (let b = 1; b <= 5; b++) {
        if (num(p[`band${b}Enabled`], 1) < 0.5) continue;
        const f = num(p[`band${b}Freq`], 1000);
        const g = num(p[`band${b}Gain`], 0);
        const q = Math.max(0.1, num(p[`band${b}Q`], 1));
        const octaves = Math.log2(hz / f);
        const shelf = (b === 1 || b === 5) && num(p[`band${b}Type`], 0) < 0.5;
        if (shelf) db += g / (1 + Math.exp((b === 1 ? 1 : -1) * octaves * 4));
        else db += g * Math.exp(-(octaves * octaves) * q * q * 2);
      }
      if (num(p.band0Enabled, 0) >= 0.5 && hz < num(p.band0Freq, 80)) db -= (num(p.band0Slope, 1) + 1) * 6 * Math.log2(num(p.band0Freq, 80) / hz);
      if (num(p.band6Enabled, 0) >= 0.5 && hz > num(p.band6Freq, 16000)) db -= (num(p.band6Slope, 1) + 1) * 6 * Math.log2(hz / num(p.band6Freq, 16000));
      return Math.max(-24, Math.min(24, db));
    },
  };
}

function dynamicsCurve(insert: () => Insert | null): CurveSource {
  return {
    transferDb(inDb) {
      const p = insert()?.parameters ?? {};
      const t = num(p.threshold, num(p.ceiling, -24));
      const ratio = Math.max(1, num(p.ratio, 20));
      return inDb <= t ? inDb : t + (inDb - t) / ratio;
    },
  };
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
    const r = await frame.call("inserts.setBypass", { insertId: ctx.insertId, bypassed: !(frame.insert?.bypassed ?? false) });
    if (r) void frame.load();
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
  const tell: TellGesture = (kind, parameterId, value, previousValue) => tellInsertGesture(ctx.bridge, ctx.insertId, kind, parameterId, value, previousValue);
  const controls: ParameterControl[] = [];
  const grid = h("div", { class: "param-grid", "data-testid": "param-grid" });
  let designer: ReturnType<typeof createFxDesigner> | null = null;
  for (const p of [...table, ...extra]) {
    if (type === "TARNVELLE_FX_DESIGNER" && p.id === "chainJson") {
      designer = createFxDesigner(frame, () => frame.insert?.trackId ?? insert.trackId);
      continue;
    }
    const c = createParameterControl(p, send, tell);
    controls.push(c);
    grid.append(c.el);
  }
  if (designer) body.append(designer.el);
  if (controls.length) body.append(grid);

  const curve = type === "EQ" ? eqCurve(() => frame.insert) : ["COMPRESSOR", "LIMITER", "EXPANDER"].includes(type) ? dynamicsCurve(() => frame.insert) : {};
  const telemetry = new TelemetryView(ctx.bridge, ctx.insertId, telemetryKinds(type), curve);
  body.append(telemetry.el);

  if (instrumentTypes.has(type)) body.append(createKeyboard(frame, () => frame.insert?.trackId ?? insert.trackId, drumTypes.has(type)));
  if (type === "INSTRUMENT_SAMPLER" || type === "DRUM_SAMPLER") body.append(createContentStatus(frame, () => frame.insert));

  const show = (i: Insert) => {
    showBypass(i);
    for (const c of controls) c.show(i.parameters[c.id]);
    telemetry.redraw();
  };
  frame.onInsert(show);
  show(insert);
  await designer?.load();
  telemetry.start();
  const box = body.getBoundingClientRect();
  await frame.ready(Math.max(360, box.width), Math.max(200, box.height + 40));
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
function createContentStatus(frame: WindowFrame, insert: () => Insert | null): HTMLElement {
  const el = h("div", { class: "content-status", "data-testid": "content-status" });
  const states = new Map<string, Record<string, unknown>>();
  const ids = () => {
    const p = insert()?.parameters ?? {};
    return ["kit", "instrument1", "instrument2", "instrument3", "instrument4"].map((k) => p[k]).filter((v): v is string => typeof v === "string" && v !== "");
  };
  const draw = () => {
    el.replaceChildren(
      ...ids().map((id) => {
        const s = states.get(id);
        const state = typeof s?.state === "string" ? s.state : "unknown";
        const offline = s?.needsConnection === true;
        const line = h("div", { class: "content-line", "data-testid": "content-line", "data-state": offline ? "offline" : state });
        const progress = typeof s?.progress === "number" ? ` ${Math.round(s.progress * 100)}%` : "";
        line.textContent = `${id}: ${offline ? "offline, waiting for a connection" : state === "downloading" ? "downloading" + progress : state}${typeof s?.error === "string" && s.error ? " (" + s.error + ")" : ""}`;
        return line;
      }),
    );
  };
  frame.ctx.bridge.on<Record<string, unknown>>("sampleContentStatus", (d) => {
    if (!d || typeof d !== "object" || typeof d.id !== "string") return;
    states.set(d.id, d);
    draw();
  });
  const ask = async () => {
    const list = ids();
    if (!list.length) return draw();
    const r = await frame.call("instruments.contentStatus", { ids: list });
    if (Array.isArray(r)) for (const s of r) if (s && typeof s === "object" && typeof s.id === "string") states.set(s.id, s);
    draw();
  };
  frame.onInsert(() => void ask());
  void ask();
  return el;
}
