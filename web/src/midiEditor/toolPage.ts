// The MIDI tool windows' pages: "eventOperations" (quantize, transpose,
// velocity, humanise, legato, length with a preview heard through the
// region's playback list), "eventList" (an editable table of the notes) and
// "notationTrackSettings" (note-name spelling and display transposition).
// Edits go to the main page as requests; messages go to the editor.
import "./midiEditor.css";
import { h } from "../ui/dom";
import { barTicks } from "../state/model";
import { humaniseNotes, legatoNotes, noteName, quantizeNotes, scaleVelocity, seededRandom, setLengths, transposeNotes, type Note } from "./noteOps";
import { keyObject, wireChrome, WindowLink, type SurfaceContext } from "./windowLink";

function notesOf(link: WindowLink): Note[] {
  return (link.region()?.midiNotes ?? []).map((n) => ({ ...n }));
}

// The notes a tool works on: the editor's selection, else the whole region.
function targetNotes(link: WindowLink): Note[] {
  const all = notesOf(link);
  const sel = new Set(link.context?.noteSelection ?? []);
  const chosen = all.filter((n) => sel.has(n.id));
  return chosen.length ? chosen : all;
}

function field(label: string, input: HTMLElement): HTMLElement {
  return h("label", { class: "tool-field" }, h("span", {}, label), input);
}

function numberInput(testId: string, value: number, min: number, max: number, step = 1): HTMLInputElement {
  return h("input", { type: "number", value, min, max, step, "data-testid": testId });
}

export const operations = ["quantize", "transpose", "velocity", "humanise", "legato", "length"] as const;

export interface OperationValues {
  op: string;
  grid: number;
  strength: number;
  swing: number;
  semitones: number;
  velocityAdd: number;
  velocityScale: number;
  humaniseTicks: number;
  humaniseVelocity: number;
  lengthTicks: number;
  lengthScale: number;
  seed: number;
}

// `origin` is where the region's tick 0 lies in the song: quantizing goes to
// the song's grid, which a region starting between its lines does not share,
// and which starts again at each bar line (every `bar` ticks).
export function applyOperation(notes: Note[], v: OperationValues, origin = 0, bar = 0): Note[] {
  switch (v.op) {
    case "quantize":
      return quantizeNotes(notes, { gridTicks: v.grid, strength: v.strength / 100, swing: v.swing / 100, originTicks: origin, barTicks: bar })
        .map((n) => ({ ...n, startTicks: Math.max(0, n.startTicks) }));
    case "transpose":
      return transposeNotes(notes, v.semitones);
    case "velocity":
      return scaleVelocity(notes, v.velocityAdd, v.velocityScale / 100);
    case "humanise":
      return humaniseNotes(notes, v.humaniseTicks, v.humaniseVelocity, seededRandom(v.seed));
    case "legato":
      return legatoNotes(notes);
    case "length":
      return setLengths(notes, v.lengthTicks, v.lengthScale / 100);
  }
  return notes;
}

// Answers what to do before the window closes: end the preview, which would
// otherwise go on playing in place of the region's notes.
function mountOperations(link: WindowLink, body: HTMLElement, close: () => Promise<void>, bar: () => number): () => Promise<void> {
  const op = h("select", { "data-testid": "operation" }, ...operations.map((o) => h("option", { value: o }, o[0].toUpperCase() + o.slice(1))));
  const inputs = {
    grid: h("select", { "data-testid": "op-grid" }, ...[["960", "1/4"], ["480", "1/8"], ["240", "1/16"], ["120", "1/32"]].map(([v, l]) => h("option", { value: v }, l))),
    strength: numberInput("op-strength", 100, 0, 100),
    swing: numberInput("op-swing", 0, 0, 100),
    semitones: numberInput("op-semitones", 0, -48, 48),
    velocityAdd: numberInput("op-velocity-add", 0, -127, 127),
    velocityScale: numberInput("op-velocity-scale", 100, 0, 400),
    humaniseTicks: numberInput("op-humanise-ticks", 20, 0, 480),
    humaniseVelocity: numberInput("op-humanise-velocity", 10, 0, 64),
    lengthTicks: numberInput("op-length-ticks", 0, 0, 7680),
    lengthScale: numberInput("op-length-scale", 100, 1, 400),
  };
  inputs.grid.value = "240";
  const groups: Record<string, HTMLElement> = {
    quantize: h("div", {}, field("Grid", inputs.grid), field("Strength %", inputs.strength), field("Swing %", inputs.swing)),
    transpose: h("div", {}, field("Semitones", inputs.semitones)),
    velocity: h("div", {}, field("Add", inputs.velocityAdd), field("Scale %", inputs.velocityScale)),
    humanise: h("div", {}, field("Timing ± ticks", inputs.humaniseTicks), field("Velocity ±", inputs.humaniseVelocity)),
    legato: h("div", {}, h("p", {}, "Each note lasts until the next one starts.")),
    length: h("div", {}, field("Length in ticks (0: scale)", inputs.lengthTicks), field("Scale %", inputs.lengthScale)),
  };
  let seed = Math.floor(Math.random() * 2 ** 31);
  const values = (): OperationValues => ({
    op: op.value,
    grid: Number(inputs.grid.value),
    strength: Number(inputs.strength.value),
    swing: Number(inputs.swing.value),
    semitones: Number(inputs.semitones.value),
    velocityAdd: Number(inputs.velocityAdd.value),
    velocityScale: Number(inputs.velocityScale.value),
    humaniseTicks: Number(inputs.humaniseTicks.value),
    humaniseVelocity: Number(inputs.humaniseVelocity.value),
    lengthTicks: Number(inputs.lengthTicks.value),
    lengthScale: Number(inputs.lengthScale.value),
    seed,
  });
  const showGroup = () => {
    for (const [k, g] of Object.entries(groups)) g.hidden = k !== op.value;
  };
  op.addEventListener("change", showGroup);
  showGroup();
  let previewing = "";
  const clearPreview = async () => {
    if (!previewing) return;
    const regionId = previewing;
    previewing = "";
    await link.request({ op: "clearPreview", regionId });
  };
  const preview = async () => {
    const region = link.region();
    if (!region) return;
    const changed = new Map(applyOperation(targetNotes(link), values(), region.startTicks - region.offsetTicks, bar()).map((n) => [n.id, n]));
    previewing = region.id;
    await link.request({ op: "preview", regionId: region.id, midiNotes: notesOf(link).map((n) => changed.get(n.id) ?? n) });
  };
  const apply = async () => {
    const region = link.region();
    const notes = targetNotes(link);
    if (!region || !notes.length) return;
    const label = op.value[0].toUpperCase() + op.value.slice(1);
    await clearPreview();
    await link.request({ op: "upsert", regionId: region.id, midiNotes: applyOperation(notes, values(), region.startTicks - region.offsetTicks, bar()), label });
    seed = Math.floor(Math.random() * 2 ** 31);
  };
  body.append(
    field("Operation", op),
    ...Object.values(groups),
    h("div", { class: "dialog-buttons" },
      h("button", { type: "button", "data-testid": "op-cancel", onclick: () => void close() }, "Cancel"),
      h("button", { type: "button", "data-testid": "op-preview", onclick: () => void preview() }, "Preview"),
      h("button", { type: "button", "data-testid": "op-apply", onclick: () => void apply() }, "Apply"),
    ),
  );
  return clearPreview;
}

const eventListRows = 2000;

function mountEventList(link: WindowLink, body: HTMLElement): void {
  const table = h("table", { class: "event-table", "data-testid": "event-table" });
  const more = h("p", { class: "tool-note", "data-testid": "event-list-more", hidden: true });
  const render = () => {
    const region = link.region();
    const head = h("tr", {}, ...["Note", "Start", "Length", "Velocity", "Channel", ""].map((t) => h("th", {}, t)));
    const all = notesOf(link);
    // A long part is listed from its start; the piano roll shows every note.
    more.hidden = all.length <= eventListRows;
    more.textContent = more.hidden ? "" : `Listing the first ${eventListRows.toLocaleString("en")} of ${all.length.toLocaleString("en")} notes; the piano roll shows them all.`;
    const rows = all.sort((a, b) => a.startTicks - b.startTicks || a.pitch - b.pitch).slice(0, eventListRows).map((n) => {
      const cell = (key: "pitch" | "startTicks" | "durationTicks" | "velocity" | "channel", min: number, max: number) => {
        const input = numberInput(`event-${key}`, n[key], min, max);
        input.addEventListener("change", () => {
          const v = Number(input.value);
          if (!Number.isFinite(v) || v < min || v > max) {
            input.value = String(n[key]);
            return;
          }
          // Refused (a start outside the region), the cell shows what the note still holds.
          if (region) void link.request({ op: "upsert", regionId: region.id, midiNotes: [{ ...n, [key]: Math.round(v) }], label: "Edit event" }, "", () => (input.value = String(n[key])));
        });
        return h("td", {}, input);
      };
      const remove = h("button", { type: "button", "data-testid": "event-delete", title: "Delete", onclick: () => region && void link.request({ op: "delete", regionId: region.id, noteIds: [n.id], label: "Delete event" }) }, "×");
      return h("tr", { "data-note-id": n.id }, h("td", {}, noteName(n.pitch)), cell("startTicks", 0, 1e9), cell("durationTicks", 1, 1e9), cell("velocity", 1, 127), cell("channel", 0, 15), h("td", {}, remove));
    });
    // Rows being typed into stay until the change is sent.
    if (table.contains(document.activeElement)) return;
    table.replaceChildren(head, ...rows);
  };
  link.onChange(render);
  body.append(more, table);
  render();
}

const notationKey = "tarnvelle.notation";

function mountNotation(link: WindowLink, body: HTMLElement): void {
  let saved: { flats?: boolean; transpose?: number } = {};
  try {
    saved = JSON.parse(localStorage.getItem(notationKey) ?? "{}") ?? {};
  } catch {
    saved = {};
  }
  const spelling = h("select", { "data-testid": "notation-spelling" }, h("option", { value: "sharps" }, "Sharps (C♯)"), h("option", { value: "flats" }, "Flats (D♭)"));
  spelling.value = saved.flats ? "flats" : "sharps";
  const transpose = numberInput("notation-transpose", Number(saved.transpose) || 0, -24, 24);
  const send = () => {
    const message = { type: "notation", flats: spelling.value === "flats", transpose: Math.round(Number(transpose.value) || 0) };
    try {
      localStorage.setItem(notationKey, JSON.stringify(message));
    } catch {
      // Kept for this window only.
    }
    void link.call("midiToolWindow.toEditor", { message });
  };
  spelling.addEventListener("change", send);
  transpose.addEventListener("change", send);
  body.append(field("Note names", spelling), field("Display transposition", transpose), h("p", { class: "tool-note" }, "Changes how notes are named and shown, not how they play."));
}

export async function mountMidiTool(ctx: SurfaceContext): Promise<void> {
  const tool = ctx.query.get("tool") ?? "";
  const trackId = ctx.query.get("trackId") ?? "";
  const link = new WindowLink(ctx.bridge, trackId, ctx.status, "midiToolWindow.request");
  const strip = ctx.root.querySelector<HTMLElement>(".floating-strip") ?? ctx.root;
  let beforeClose = async () => undefined as void;
  const close = async () => {
    await beforeClose();
    await link.call("midiToolWindow.close");
  };
  strip.append(h("button", { type: "button", class: "close-btn", "data-testid": "tool-close", title: "Close", onclick: () => void close() }, "×"));
  const grip = wireChrome(link, strip, "midiToolWindow", {});
  const body = h("div", { class: "tool-body", "data-tool": tool });
  ctx.root.append(body, grip);
  ctx.bridge.on("midiToolWindowState", () => void link.load("midiToolWindow.getState", {}));
  document.addEventListener("keydown", (e) => {
    const t = e.target as HTMLElement;
    if (t && (t.tagName === "INPUT" || t.tagName === "SELECT")) return;
    if (e.ctrlKey || e.key === " ") {
      e.preventDefault();
      void link.call("midiToolWindow.forwardKey", { trackId, key: keyObject(e) });
    }
  });
  // The song's bar, as the main page says it.
  const bar = () => barTicks(link.context?.timeSignature ?? { numerator: 4, denominator: 4 });
  if (tool === "eventOperations") beforeClose = mountOperations(link, body, close, bar);
  else if (tool === "eventList") mountEventList(link, body);
  else if (tool === "notationTrackSettings") mountNotation(link, body);
  await link.load("midiToolWindow.getState", {});
}
