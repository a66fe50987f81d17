// The EQ's face: its response curve on a log-frequency axis over a dB grid,
// one numbered handle per band (drag for frequency and gain, the wheel or
// Shift+drag for Q, double-click to switch a band on or off) and a strip of
// the seven bands with their kinds and values in Hz, dB and Q.
import "./faces.css";
import { h } from "../../ui/dom";
import type { BuiltinParameter } from "../builtinParameters";
import { bandEnabled, bandKind, bandKindNames, bandResponseDb, eqBandCount, eqResponseDb, type EqSettings } from "./eqResponse";
import { createFaceField, type FaceField, type FaceParameters } from "./faceParameters";
import { capture, svg, svgPoint } from "./svg";
import { formatValue } from "./typedValue";

// The plot's user space: x 0..width is 20 Hz..20 kHz, y 0..height is +dbRange..-dbRange.
export const eqPlot = { width: 600, height: 240, lowHz: 20, highHz: 20000, dbRange: 24 };
const gutter = { left: 34, bottom: 18, top: 16, right: 8 };

export const xOfHz = (hz: number) => (eqPlot.width * Math.log(hz / eqPlot.lowHz)) / Math.log(eqPlot.highHz / eqPlot.lowHz);
export const hzOfX = (x: number) => eqPlot.lowHz * Math.pow(eqPlot.highHz / eqPlot.lowHz, x / eqPlot.width);
const yOfDb = (db: number) => eqPlot.height / 2 - (db / eqPlot.dbRange) * (eqPlot.height / 2);
const dbOfY = (y: number) => ((eqPlot.height / 2 - y) / (eqPlot.height / 2)) * eqPlot.dbRange;

const bandColours = ["#9aa4b2", "#ff8a5b", "#ffd166", "#7bd88f", "#4fc3ff", "#b18cff", "#9aa4b2"];

function hzLabel(hz: number): string {
  return hz >= 1000 ? `${hz / 1000}k` : String(hz);
}

export interface EqFace {
  readonly el: HTMLElement;
  redraw(): void;
  spectrum(bins: number[]): void;
}

export function createEqFace(params: FaceParameters, table: BuiltinParameter[]): EqFace {
  const def = (id: string) => table.find((p) => p.id === id);
  const rangeOf = (id: string, name: string) => {
    const p = def(id);
    return { name, min: p?.min ?? 0, max: p?.max ?? 1, unit: p?.unit === "" ? undefined : p?.unit, step: p?.step };
  };
  let selected = 3;

  const W = eqPlot.width;
  const H = eqPlot.height;
  const plot = svg("svg", {
    class: "eq-graph",
    "data-testid": "eq-graph",
    viewBox: `${-gutter.left} ${-gutter.top} ${W + gutter.left + gutter.right} ${H + gutter.top + gutter.bottom}`,
    "data-db-range": eqPlot.dbRange,
    role: "img",
    "aria-label": "EQ response",
  });
  // The grid: decades and their steps, 6 dB lines, labels outside the plot.
  const grid = svg("g", { class: "eq-grid" });
  for (const decade of [10, 100, 1000, 10000])
    for (let m = 1; m < 10; m++) {
      const hz = decade * m;
      if (hz < eqPlot.lowHz || hz > eqPlot.highHz) continue;
      const x = xOfHz(hz);
      grid.append(svg("line", { x1: x, x2: x, y1: 0, y2: H, class: m === 1 ? "major" : "minor" }));
      // The ends' labels stay inside the plot's width.
      const anchor = hz === eqPlot.lowHz ? "start" : hz === eqPlot.highHz ? "end" : "middle";
      if (m === 1 || m === 2 || m === 5) grid.append(svg("text", { x, y: H + 13, "text-anchor": anchor, class: "eq-axis" }, hzLabel(hz)));
    }
  for (let db = -eqPlot.dbRange; db <= eqPlot.dbRange; db += 6) {
    const y = yOfDb(db);
    grid.append(svg("line", { x1: 0, x2: W, y1: y, y2: y, class: db === 0 ? "zero" : "minor" }));
    grid.append(svg("text", { x: -5, y: y + 3.5, "text-anchor": "end", class: "eq-axis" }, db > 0 ? `+${db}` : String(db)));
  }
  grid.append(svg("text", { x: -5, y: -6, "text-anchor": "end", class: "eq-axis" }, "dB"));
  grid.append(svg("text", { x: -5, y: H + 13, "text-anchor": "end", class: "eq-axis" }, "Hz"));
  const clip = svg("clipPath", { id: "eq-plot-clip" }, svg("rect", { x: 0, y: 0, width: W, height: H }));
  const spectrumPath = svg("path", { class: "eq-spectrum", "data-testid": "eq-spectrum" });
  const bandFill = svg("path", { class: "eq-band-fill", "data-testid": "eq-band-fill" });
  const curve = svg("path", { class: "eq-curve", "data-testid": "eq-curve" });
  const handles = svg("g", { class: "eq-handles" });
  const readout = svg("text", { class: "eq-readout", x: W - 6, y: 14, "text-anchor": "end", "data-testid": "eq-readout" });
  plot.append(svg("defs", {}, clip), svg("rect", { class: "eq-plot-bg", x: 0, y: 0, width: W, height: H }), grid, svg("g", { "clip-path": "url(#eq-plot-clip)" }, spectrumPath, bandFill, curve), handles, readout);

  const handleEls: SVGGElement[] = [];
  for (let b = 0; b < eqBandCount; b++) {
    const g = svg("g", { class: "eq-handle", "data-testid": "eq-handle", "data-band": b + 1, tabindex: -1 }, svg("circle", { r: 9 }), svg("text", { "text-anchor": "middle", y: 4 }, String(b + 1)));
    g.style.setProperty("--band-colour", bandColours[b]);
    handleEls.push(g);
    handles.append(g);
  }

  // The band strip.
  const strip = h("div", { class: "eq-bands", "data-testid": "eq-bands" });
  const fields: FaceField[] = [];
  const columns: { el: HTMLElement; kind: HTMLElement; type: HTMLSelectElement | null; slope: HTMLSelectElement | null; on: HTMLButtonElement; q: FaceField | null; notchQ: FaceField | null; gain: FaceField | null }[] = [];
  for (let b = 0; b < eqBandCount; b++) {
    const n = b + 1;
    const on = h("button", { class: "param-switch", type: "button", role: "switch", "aria-label": `Band ${n} on`, "data-testid": "eq-band-on" });
    on.addEventListener("click", () => void params.set(`band${b}Enabled`, bandEnabled(params.values() as EqSettings, b) ? 0 : 1));
    const kind = h("span", { class: "eq-band-kind", "data-testid": "eq-band-kind" });
    // Where a menu names the band's kind, the head shows only its number and switch.
    const head = h("div", { class: "eq-band-head" }, h("span", { class: "eq-band-number" }, String(n)), kind, h("span", { class: "spacer" }), on);
    if (b === 0 || b === 6 || b === 1 || b === 5) kind.classList.add("visually-hidden");
    const column = h("div", { class: "eq-band", "data-testid": "eq-band", "data-band": n }, head);
    column.style.setProperty("--band-colour", bandColours[b]);
    column.addEventListener("pointerdown", () => select(b));
    let type: HTMLSelectElement | null = null;
    if (b === 0 || b === 6 || b === 1 || b === 5) {
      const choices = b === 0 ? ["lowCut", "notch"] : b === 6 ? ["highCut", "notch"] : b === 1 ? ["lowShelf", "bell"] : ["highShelf", "bell"];
      const t = h("select", { class: "param-menu eq-type", "aria-label": `Band ${n} type`, "data-testid": "eq-band-type" });
      choices.forEach((c, i) => t.append(h("option", { value: String(i) }, bandKindNames[c as keyof typeof bandKindNames])));
      t.addEventListener("change", () => void params.set(`band${b}Type`, Number(t.value)));
      type = t;
      column.append(t);
    }
    const freq = createFaceField(`band${b}Freq`, rangeOf(`band${b}Freq`, "Frequency"), params, "Freq");
    fields.push(freq);
    column.append(freq.el);
    let gain: FaceField | null = null;
    let q: FaceField | null = null;
    let notchQ: FaceField | null = null;
    let slope: HTMLSelectElement | null = null;
    if (b >= 1 && b <= 5) {
      gain = createFaceField(`band${b}Gain`, rangeOf(`band${b}Gain`, "Gain"), params, "Gain");
      q = createFaceField(`band${b}Q`, rangeOf(`band${b}Q`, "Q"), params, "Q");
      fields.push(gain, q);
      column.append(gain.el, q.el);
    } else {
      const s = h("select", { class: "param-menu eq-slope", "aria-label": `Band ${n} slope`, "data-testid": "eq-band-slope" });
      ["6 dB/oct", "12 dB/oct", "18 dB/oct", "24 dB/oct"].forEach((name, i) => s.append(h("option", { value: String(i) }, name)));
      s.addEventListener("change", () => void params.set(`band${b}Slope`, Number(s.value)));
      slope = s;
      notchQ = createFaceField(`band${b}NotchQ`, rangeOf(`band${b}NotchQ`, "Q"), params, "Q");
      fields.push(notchQ);
      column.append(h("label", { class: "face-field eq-slope-field" }, h("span", { class: "face-field-label" }, "Slope"), s), notchQ.el);
    }
    columns.push({ el: column, kind, type, slope, on, q, notchQ, gain });
    strip.append(column);
  }

  const el = h("div", { class: "eq-face", "data-testid": "eq-face" }, h("div", { class: "eq-graph-box" }, plot), strip);

  function select(b: number): void {
    selected = b;
    redraw();
  }

  const num = (v: number | string | undefined, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);

  function curvePath(f: (hz: number) => number): string {
    let d = "";
    for (let x = 0; x <= W; x++) {
      const db = f(hzOfX(x));
      const y = Math.max(-50, Math.min(H + 50, yOfDb(db)));
      d += `${x === 0 ? "M" : "L"}${x} ${y.toFixed(2)}`;
    }
    return d;
  }

  function handlePlace(p: EqSettings, b: number): { x: number; y: number } {
    const hz = num(p[`band${b}Freq`], 1000);
    const kind = bandKind(p, b);
    const gainless = kind === "lowCut" || kind === "highCut" || kind === "notch";
    const y = gainless ? yOfDb(0) : yOfDb(num(p[`band${b}Gain`], 0));
    return { x: xOfHz(Math.min(eqPlot.highHz, Math.max(eqPlot.lowHz, hz))), y };
  }

  function redraw(): void {
    const p = params.values() as EqSettings;
    curve.setAttribute("d", curvePath((hz) => eqResponseDb(p, hz)));
    if (bandEnabled(p, selected)) bandFill.setAttribute("d", `${curvePath((hz) => bandResponseDb(p, selected, hz))}L${W} ${yOfDb(0)}L0 ${yOfDb(0)}Z`);
    else bandFill.setAttribute("d", "");
    for (let b = 0; b < eqBandCount; b++) {
      const { x, y } = handlePlace(p, b);
      const g = handleEls[b];
      g.setAttribute("transform", `translate(${x.toFixed(2)} ${y.toFixed(2)})`);
      g.classList.toggle("off", !bandEnabled(p, b));
      g.classList.toggle("selected", b === selected);
      const kind = bandKind(p, b);
      const c = columns[b];
      c.el.classList.toggle("off", !bandEnabled(p, b));
      c.el.classList.toggle("selected", b === selected);
      c.kind.textContent = bandKindNames[kind];
      c.on.setAttribute("aria-checked", String(bandEnabled(p, b)));
      if (c.type) c.type.value = String(num(p[`band${b}Type`], 0) >= 0.5 ? 1 : 0);
      if (c.slope) {
        c.slope.value = String(Math.round(num(p[`band${b}Slope`], 1)));
        c.slope.closest(".face-field")?.toggleAttribute("hidden", kind === "notch");
        c.notchQ?.el.toggleAttribute("hidden", kind !== "notch");
      }
      g.setAttribute("aria-label", `Band ${b + 1}, ${bandKindNames[kind]}`);
    }
    for (const f of fields) f.show();
  }

  // Dragging a handle: frequency across, gain up and down (cuts and notches
  // have no gain); Shift+drag up and down, or the wheel, changes Q.
  handleEls.forEach((g, b) => {
    const gainless = () => ["lowCut", "highCut", "notch"].includes(bandKind(params.values() as EqSettings, b));
    const qId = () => (bandKind(params.values() as EqSettings, b) === "notch" ? `band${b}NotchQ` : b >= 1 && b <= 5 ? `band${b}Q` : "");
    let start: { y: number; q: number } | null = null;
    g.addEventListener("pointerdown", (e) => {
      e.preventDefault();
      select(b);
      capture(g, e.pointerId);
      const shift = e.shiftKey && qId() !== "";
      const ids = shift ? [qId()] : gainless() ? [`band${b}Freq`] : [`band${b}Freq`, `band${b}Gain`];
      start = { y: svgPoint(plot, e).y, q: num(params.value(qId()), 1) };
      params.begin(ids);
      const move = (ev: PointerEvent) => {
        const pt = svgPoint(plot, ev);
        if (shift) {
          const r = rangeOf(qId(), "Q");
          const q = Math.min(r.max, Math.max(r.min, (start?.q ?? 1) * Math.pow(2, (start!.y - pt.y) / 40)));
          params.move({ [qId()]: Number(q.toFixed(2)) });
          return;
        }
        const values: Record<string, number> = { [`band${b}Freq`]: Math.round(Math.min(20000, Math.max(20, hzOfX(Math.min(W, Math.max(0, pt.x)))))) };
        if (!gainless()) values[`band${b}Gain`] = Math.round(Math.min(24, Math.max(-24, dbOfY(pt.y))) * 10) / 10;
        params.move(values);
      };
      const up = () => {
        g.removeEventListener("pointermove", move);
        g.removeEventListener("pointerup", up);
        g.removeEventListener("pointercancel", up);
        start = null;
        void params.end();
      };
      g.addEventListener("pointermove", move);
      g.addEventListener("pointerup", up);
      g.addEventListener("pointercancel", up);
    });
    g.addEventListener("dblclick", () => void params.set(`band${b}Enabled`, bandEnabled(params.values() as EqSettings, b) ? 0 : 1));
    g.addEventListener(
      "wheel",
      (e) => {
        const id = qId();
        if (!id) return;
        e.preventDefault();
        select(b);
        const r = rangeOf(id, "Q");
        const q = num(params.value(id), 1) * Math.pow(1.12, e.deltaY < 0 ? 1 : -1);
        void params.set(id, Number(Math.min(r.max, Math.max(r.min, q)).toFixed(2)));
      },
      { passive: false },
    );
  });

  // The curve's value under the pointer.
  plot.addEventListener("pointermove", (e) => {
    const { x } = svgPoint(plot, e);
    if (x < 0 || x > W) return void (readout.textContent = "");
    const hz = hzOfX(x);
    const db = eqResponseDb(params.values() as EqSettings, hz);
    readout.textContent = `${formatValue(hz, "Hz")}  ${db >= 0 ? "+" : ""}${db.toFixed(1)} dB`;
  });
  plot.addEventListener("pointerleave", () => (readout.textContent = ""));

  return {
    el,
    redraw,
    spectrum(bins: number[]) {
      // Bins spread evenly over the same log axis, -90..0 dB, drawn under the curve.
      let d = `M0 ${H}`;
      bins.forEach((v, i) => {
        const share = Math.max(0, Math.min(1, (v / 10 + 90) / 90));
        d += `L${((i + 0.5) * W) / bins.length} ${(H - share * H).toFixed(1)}`;
      });
      spectrumPath.setAttribute("d", `${d}L${W} ${H}Z`);
    },
  };
}

