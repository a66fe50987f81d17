// The dynamics plug-ins' face: the static transfer curve (output level for
// each input level) as the plug-in works it out, with the threshold as a
// handle (drag across; Shift+drag or the wheel changes the ratio) and the
// settings as typed values with their units beside it.
import "./faces.css";
import { h } from "../../ui/dom";
import type { BuiltinParameter } from "../builtinParameters";
import { createFaceField, type FaceField, type FaceParameters, type Values } from "./faceParameters";
import { capture, svg, svgPoint } from "./svg";

export const dynamicsFaceTypes = new Set(["COMPRESSOR", "EXPANDER", "GATE", "LIMITER"]);

const lowDb = -60;
const size = 220;
const xOf = (db: number) => ((db - lowDb) / -lowDb) * size;
const yOf = (db: number) => size - ((db - lowDb) / -lowDb) * size;
const dbOfX = (x: number) => lowDb + (x / size) * -lowDb;

function num(v: number | string | undefined, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

function withMix(inDb: number, gainDb: number, mixPercent: number): number {
  const wet = Math.min(1, Math.max(0, mixPercent / 100));
  const g = wet * Math.pow(10, gainDb / 20) + (1 - wet);
  return inDb + 20 * Math.log10(Math.max(g, 1e-6));
}

// Output level in dB for a steady input level in dB.
export function transferDb(type: string, p: Values, inDb: number): number {
  switch (type) {
    case "COMPRESSOR": {
      const knee = num(p.knee, 6);
      const ratio = num(p.ratio, 4);
      // The knee eases the curve by moving where it turns and softening the ratio.
      const t = num(p.threshold, -24) + knee * 0.05;
      const r = Math.max(1, ratio - (knee / 40) * (ratio - 1) * 0.35);
      const gain = inDb <= t ? 0 : t + (inDb - t) / r - inDb;
      return withMix(inDb, gain, num(p.mix, 100)) + num(p.makeupGain, 0);
    }
    case "EXPANDER": {
      const u = inDb - num(p.threshold, -40);
      const gain = u < 0 ? Math.max(num(p.range, -40), (num(p.ratio, 2) - 1) * Math.max(u, -100)) : 0;
      return withMix(inDb, gain, num(p.mix, 100));
    }
    case "GATE":
      return inDb < num(p.threshold, -40) ? inDb + num(p.range, -80) : inDb;
    case "LIMITER":
      return Math.min(num(p.ceiling, -0.3), inDb + num(p.inputGain, 0));
    default:
      return inDb;
  }
}

const faceFields: Record<string, { id: string; name: string }[]> = {
  COMPRESSOR: [
    { id: "threshold", name: "Threshold" }, { id: "ratio", name: "Ratio" }, { id: "knee", name: "Knee" }, { id: "makeupGain", name: "Makeup" },
    { id: "attack", name: "Attack" }, { id: "release", name: "Release" }, { id: "mix", name: "Mix" },
  ],
  EXPANDER: [{ id: "threshold", name: "Threshold" }, { id: "ratio", name: "Ratio" }, { id: "range", name: "Range" }, { id: "attack", name: "Attack" }, { id: "release", name: "Release" }, { id: "mix", name: "Mix" }],
  GATE: [{ id: "threshold", name: "Threshold" }, { id: "range", name: "Range" }, { id: "attack", name: "Attack" }, { id: "hold", name: "Hold" }, { id: "release", name: "Release" }],
  LIMITER: [{ id: "inputGain", name: "Input gain" }, { id: "ceiling", name: "Ceiling" }, { id: "release", name: "Release" }],
};

export interface DynamicsFace {
  readonly el: HTMLElement;
  redraw(): void;
}

export function createDynamicsFace(type: string, params: FaceParameters, table: BuiltinParameter[]): DynamicsFace {
  const def = (id: string) => table.find((p) => p.id === id);
  const rangeOf = (id: string, name: string) => {
    const p = def(id);
    return { name, min: p?.min ?? 0, max: p?.max ?? 1, unit: p?.unit ? p.unit : undefined, step: p?.step };
  };
  const handleId = type === "LIMITER" ? "ceiling" : "threshold";
  const slopeId = type === "COMPRESSOR" || type === "EXPANDER" ? "ratio" : "";

  const plot = svg("svg", { class: "dyn-graph", "data-testid": "dyn-graph", viewBox: `-40 -6 ${size + 48} ${size + 38}`, role: "img", "aria-label": "Transfer curve" });
  const grid = svg("g", { class: "eq-grid" });
  for (let db = lowDb; db <= 0; db += 12) {
    grid.append(svg("line", { x1: xOf(db), x2: xOf(db), y1: 0, y2: size, class: db === 0 ? "major" : "minor" }));
    grid.append(svg("line", { x1: 0, x2: size, y1: yOf(db), y2: yOf(db), class: db === 0 ? "major" : "minor" }));
    grid.append(svg("text", { x: xOf(db), y: size + 13, "text-anchor": "middle", class: "eq-axis" }, String(db)));
    grid.append(svg("text", { x: -4, y: yOf(db) + 3.5, "text-anchor": "end", class: "eq-axis" }, String(db)));
  }
  grid.append(svg("text", { x: size / 2, y: size + 26, "text-anchor": "middle", class: "eq-axis" }, "Input level (dB)"));
  grid.append(svg("text", { x: 0, y: 0, "text-anchor": "middle", class: "eq-axis", transform: `translate(-24 ${size / 2}) rotate(-90)` }, "Output level (dB)"));
  const unity = svg("line", { x1: 0, y1: size, x2: size, y2: 0, class: "dyn-unity" });
  const thresholdLine = svg("line", { y1: 0, y2: size, class: "dyn-threshold" });
  const clip = svg("clipPath", { id: "dyn-clip" }, svg("rect", { x: 0, y: 0, width: size, height: size }));
  const curve = svg("path", { class: "eq-curve", "data-testid": "dyn-curve" });
  const handle = svg("g", { class: "eq-handle dyn-handle", "data-testid": "dyn-handle" }, svg("circle", { r: 7 }));
  plot.append(svg("defs", {}, clip), svg("rect", { class: "eq-plot-bg", x: 0, y: 0, width: size, height: size }), grid, unity, thresholdLine, svg("g", { "clip-path": "url(#dyn-clip)" }, curve), handle);

  const fields: FaceField[] = [];
  const values = h("div", { class: "dyn-values", "data-testid": "dyn-values" });
  for (const f of faceFields[type] ?? []) {
    if (!def(f.id)) continue;
    const field = createFaceField(f.id, rangeOf(f.id, f.name), params, f.name);
    fields.push(field);
    values.append(field.el);
  }
  const el = h("div", { class: "dyn-face", "data-testid": "dyn-face" }, h("div", { class: "dyn-graph-box" }, plot), values);

  function redraw(): void {
    const p = params.values();
    let d = "";
    for (let x = 0; x <= size; x++) {
      const out = transferDb(type, p, dbOfX(x));
      d += `${x === 0 ? "M" : "L"}${x} ${Math.max(-40, Math.min(size + 40, yOf(out))).toFixed(2)}`;
    }
    curve.setAttribute("d", d);
    const at = num(p[handleId], -24);
    const hx = type === "LIMITER" ? xOf(Math.min(0, at - num(p.inputGain, 0))) : xOf(at);
    thresholdLine.setAttribute("x1", String(hx));
    thresholdLine.setAttribute("x2", String(hx));
    handle.setAttribute("transform", `translate(${hx.toFixed(2)} ${yOf(transferDb(type, p, dbOfX(hx))).toFixed(2)})`);
    for (const f of fields) f.show();
  }

  handle.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    capture(handle, e.pointerId);
    const shift = e.shiftKey && slopeId !== "";
    const id = shift ? slopeId : handleId;
    const r = rangeOf(id, "");
    const startY = svgPoint(plot, e).y;
    const startValue = num(params.value(id), 0);
    params.begin([id]);
    const move = (ev: PointerEvent) => {
      const pt = svgPoint(plot, ev);
      let v: number;
      if (shift) v = startValue * Math.pow(2, (startY - pt.y) / 50);
      else v = type === "LIMITER" ? dbOfX(pt.x) + num(params.value("inputGain"), 0) : dbOfX(pt.x);
      const step = r.step && r.step > 0 ? r.step : 0.1;
      v = Math.min(r.max, Math.max(r.min, Math.round(v / step) * step));
      params.move({ [id]: Number(v.toFixed(3)) });
    };
    const up = () => {
      handle.removeEventListener("pointermove", move);
      handle.removeEventListener("pointerup", up);
      handle.removeEventListener("pointercancel", up);
      void params.end();
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", up);
    handle.addEventListener("pointercancel", up);
  });
  if (slopeId)
    handle.addEventListener(
      "wheel",
      (e) => {
        e.preventDefault();
        const r = rangeOf(slopeId, "");
        const v = num(params.value(slopeId), 1) + (e.deltaY < 0 ? 0.5 : -0.5);
        void params.set(slopeId, Math.min(r.max, Math.max(r.min, v)));
      },
      { passive: false },
    );

  return { el, redraw };
}
