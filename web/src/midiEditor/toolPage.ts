// The MIDI tool windows' pages: "eventOperations" (quantize, transpose,
// velocity, humanise, legato, length with a preview heard through the
// region's playback list), "eventList" (an editable table of the notes) and
// "notationTrackSettings" (note-name spelling and display transposition).
// Edits go to the main page as requests; messages go to the editor.
import "./midiEditor.css";
import { h } from "../ui/dom";
import { barTicks } from "../state/model";
import { humaniseNotes, legatoNotes, noteName, quantizeNotes, scaleVelocity, seededRandom, setLengths, transposeNotes, type Note } from "./noteOps";
import type { Region } from "../regions/regionModel";
import { formatLength, formatPosition, parseLength, parsePosition } from "../ui/musicalTime";
import { keyObject, wireChrome, WindowLink, type SurfaceContext } from "./windowLink";

function notesOf(link: WindowLink): Note[] {
  return (link.region()?.midiNotes ?? []).map((n) => ({ ...n }));
}

// The notes a tool works on: the editor's selection, else the whole region.
function targetNotes(link: WindowLink): { notes: Note[]; chosen: boolean } {
  const all = notesOf(link);
  const sel = new Set(link.context?.noteSelection ?? []);
  const chosen = all.filter((n) => sel.has(n.id));
  return chosen.length ? { notes: chosen, chosen: true } : { notes: all, chosen: false };
}

function field(label: string, input: HTMLElement): HTMLElement {
  return h("label", { class: "tool-field" }, h("span", {}, label), input);
}

function numberInput(testId: string, value: number, min: number, max: number, step = 1): HTMLInputElement {
  const input = h("input", { type: "number", value, min, max, step, "data-testid": testId });
  holdText(input);
  return input;
}

// The text a field held when its value last took effect (applied, or shown
// from the notes). While a field's text differs from it, Ctrl+Z takes the
// typing back to it, as a text field's own undo does (the web view's own
// undo does not reach a number field); once it shows it, Ctrl+Z undoes the
// last edit, as everywhere else in the window: after Apply, bringing back a
// number that was already used would undo nothing the user can hear.
export function holdText(input: HTMLInputElement, text = input.value): void {
  input.dataset.held = text;
  delete input.dataset.undone;
}

function isUndoKey(e: KeyboardEvent): boolean {
  const k = e.key.toLowerCase();
  return (e.ctrlKey || e.metaKey) && !e.altKey && (k === "z" || k === "y");
}

// Takes an undo or redo key in `input` back or forward in its typing, or
// answers false when the key is the window's (the edits' undo).
function undoInField(input: HTMLInputElement, e: KeyboardEvent): boolean {
  const held = input.dataset.held;
  if (held === undefined) return false;
  const redo = e.key.toLowerCase() === "y" || e.shiftKey;
  if (!redo && input.value !== held) {
    input.dataset.undone = input.value;
    input.value = held;
    return true;
  }
  if (redo && input.value === held && input.dataset.undone !== undefined) {
    input.value = input.dataset.undone;
    delete input.dataset.undone;
    return true;
  }
  return false;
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

const noRegion = "Open a MIDI region in the editor first.";
const stillReading = "The tool is still reading the editor's region: try again in a moment.";
const noteCount = (n: number, chosen: boolean) => `${n} ${chosen ? "chosen " : ""}${n === 1 ? "note" : "notes"}`;
const signed = (n: number) => (n > 0 ? `+${n}` : String(n));
const gridNames: Record<string, string> = { "960": "1/4", "480": "1/8", "240": "1/16", "120": "1/32" };

// A transposition that would push a note past either end of the MIDI range:
// refused whole, since clamping would fold distinct pitches onto one.
export function transposeProblem(notes: Note[], semitones: number): string | null {
  const s = Math.round(semitones);
  const up = s > 0;
  const past = notes.filter((n) => (up ? n.pitch + s > 127 : n.pitch + s < 0)).length;
  if (!past) return null;
  const edge = up ? 127 : 0;
  const room = up ? 127 - Math.max(...notes.map((n) => n.pitch)) : Math.min(...notes.map((n) => n.pitch));
  const what = `${past === 1 ? "1 note" : `${past} notes`} ${up ? "above" : "below"} ${noteName(edge)}, the ${up ? "highest" : "lowest"} MIDI note`;
  const most = room > 0 ? `the most they can go ${up ? "up" : "down"} is ${room} semitone${room === 1 ? "" : "s"}` : `the ${up ? "highest" : "lowest"} of them is ${noteName(edge)} already`;
  return `Transposing by ${signed(s)} would take ${what}. Nothing was changed: ${most}.`;
}

// What an operation would do to the notes it works on: the notes it changes
// and the sentence that says so, or why it changes nothing or is refused.
export type OperationOutcome = { changed: Note[]; done: string } | { problem: string };

export function operationOutcome(notes: Note[], v: OperationValues, chosen: boolean, origin = 0, bar = 0): OperationOutcome {
  if (!notes.length) return { problem: "The region has no notes to change." };
  if (v.op === "transpose") {
    const problem = transposeProblem(notes, v.semitones);
    if (problem) return { problem };
  }
  const before = new Map(notes.map((n) => [n.id, n]));
  const same = (a: Note, b: Note | undefined) => !!b && a.pitch === b.pitch && a.startTicks === b.startTicks && a.durationTicks === b.durationTicks && a.velocity === b.velocity;
  const changed = applyOperation(notes, v, origin, bar).filter((n) => !same(n, before.get(n.id)));
  const all = noteCount(notes.length, chosen);
  const moved = changed.length === notes.length ? all : `${changed.length} of ${all}`;
  const grid = `${gridNames[String(v.grid)] ?? `${v.grid}-tick`} grid${v.swing > 0 ? ` with ${v.swing} % swing` : ""}`;
  const done: Record<string, [string, string]> = {
    quantize: [`Quantized ${moved} to the ${grid}.`, `The ${all} already lie on the ${grid}: nothing was changed.`],
    transpose: [`Transposed ${all} by ${signed(Math.round(v.semitones))} semitone${Math.abs(Math.round(v.semitones)) === 1 ? "" : "s"}.`, "A transposition by 0 semitones changes nothing."],
    velocity: [`Changed the velocity of ${moved}.`, `The velocities of the ${all} stay as they are: nothing was changed.`],
    humanise: [`Humanised ${moved} (timing \u00b1${v.humaniseTicks} ticks, velocity \u00b1${v.humaniseVelocity}).`, "Humanising by \u00b10 ticks and \u00b10 velocity changes nothing."],
    legato: [`Made ${moved} last until the next one starts.`, `The ${all} already last until the next one starts: nothing was changed.`],
    length: [v.lengthTicks > 0 ? `Set the length of ${moved} to ${v.lengthTicks} ticks.` : `Scaled the length of ${moved} to ${v.lengthScale} %.`, `The ${all} already have that length: nothing was changed.`],
  };
  const [yes, no] = done[v.op] ?? ["Changed the notes.", "Nothing was changed."];
  return changed.length ? { changed, done: yes } : { problem: no };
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
  // The operation on the notes it works on, or null once the reason it does nothing is shown.
  const outcome = (region: Region | null) => {
    if (!region) {
      link.say(link.context ? noRegion : stillReading);
      return null;
    }
    const { notes, chosen } = targetNotes(link);
    const result = operationOutcome(notes, values(), chosen, region.startTicks - region.offsetTicks, bar());
    if ("problem" in result) {
      link.say(result.problem);
      return null;
    }
    return result;
  };
  const preview = async () => {
    const region = link.region();
    const result = outcome(region);
    if (!region || !result) return;
    const changed = new Map(result.changed.map((n) => [n.id, n]));
    previewing = region.id;
    link.say("");
    await link.request({ op: "preview", regionId: region.id, midiNotes: notesOf(link).map((n) => changed.get(n.id) ?? n) });
  };
  const apply = async () => {
    const region = link.region();
    const result = outcome(region);
    if (!region || !result) return;
    const label = op.value[0].toUpperCase() + op.value.slice(1);
    await clearPreview();
    // The fields as applied: Ctrl+Z in one of them now undoes the edit.
    for (const input of Object.values(inputs)) if (input instanceof HTMLInputElement) holdText(input);
    await link.request({ op: "upsert", regionId: region.id, midiNotes: result.changed, label }, result.done);
    seed = Math.floor(Math.random() * 2 ** 31);
  };
  // Which notes Apply changes: the editor's chosen ones, else all the region's.
  const target = h("p", { class: "tool-note tool-target", "data-testid": "op-target" });
  const showTarget = () => {
    const { notes, chosen } = targetNotes(link);
    if (link.region() && link.said() === stillReading) link.say("");
    target.textContent = !link.context ? "" : !link.region() ? "No MIDI region is open in the editor." : !notes.length ? "The region has no notes yet."
      : chosen ? `On the ${noteCount(notes.length, true)}.` : notes.length === 1 ? "On the region's only note." : `On all ${notes.length} notes of the region.`;
  };
  link.onChange(showTarget);
  showTarget();
  body.append(
    field("Operation", op),
    target,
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

type EventKey = "startTicks" | "durationTicks" | "velocity" | "channel";

function mountEventList(link: WindowLink, body: HTMLElement): void {
  const table = h("table", { class: "event-table", "data-testid": "event-table" });
  const more = h("p", { class: "tool-note", "data-testid": "event-list-more", hidden: true });
  const signature = () => link.context?.timeSignature ?? { numerator: 4, denominator: 4 };
  const render = () => {
    const region = link.region();
    // Starts are the song's bar|beat|tick, as the arrangement counts them; lengths bars|beats|ticks.
    const origin = region ? region.startTicks - region.offsetTicks : 0;
    const sig = signature();
    const head = h("tr", {}, ...["Note", "Start", "Length", "Velocity", "Channel", ""].map((t) => h("th", {}, t)));
    const all = notesOf(link);
    // A long part is listed from its start; the piano roll shows every note.
    more.hidden = all.length <= eventListRows;
    more.textContent = more.hidden ? "" : `Listing the first ${eventListRows.toLocaleString("en")} of ${all.length.toLocaleString("en")} notes; the piano roll shows them all.`;
    const rows = all.sort((a, b) => a.startTicks - b.startTicks || a.pitch - b.pitch).slice(0, eventListRows).map((n) => {
      const shown: Record<EventKey, string> = {
        startTicks: formatPosition(origin + n.startTicks, sig),
        durationTicks: formatLength(n.durationTicks, sig),
        velocity: String(n.velocity),
        channel: String(n.channel),
      };
      // The value typed, or why it cannot be one.
      const read = (key: EventKey, text: string): { ok: true; value: number } | { ok: false; error: string } => {
        if (key === "startTicks" || key === "durationTicks") {
          const t = key === "startTicks" ? parsePosition(text, sig) : parseLength(text, sig);
          if (!t.ok) return t;
          const value = key === "startTicks" ? Math.round(t.ticks - origin) : Math.round(t.ticks);
          return key === "durationTicks" && value < 1 ? { ok: false, error: "A note must last at least one tick." } : { ok: true, value };
        }
        const [lo, hi] = key === "velocity" ? [1, 127] : [0, 15];
        const v = text.trim() === "" ? NaN : Number(text);
        return Number.isInteger(v) && v >= lo && v <= hi ? { ok: true, value: v } : { ok: false, error: `A note's ${key} is a whole number from ${lo} to ${hi}.` };
      };
      const cell = (key: EventKey) => {
        const positional = key === "startTicks" || key === "durationTicks";
        const input = positional
          ? h("input", { type: "text", class: "event-" + (key === "startTicks" ? "start" : "length"), value: shown[key], spellcheck: "false", "data-testid": `event-${key}` })
          : numberInput(`event-${key}`, Number(shown[key]), key === "velocity" ? 1 : 0, key === "velocity" ? 127 : 15);
        holdText(input, shown[key]);
        const restore = () => {
          input.value = shown[key];
          holdText(input);
        };
        input.addEventListener("change", () => {
          const v = read(key, input.value);
          if (!v.ok) {
            link.say(v.error);
            restore();
            return;
          }
          if (!region || v.value === Math.round(n[key])) {
            restore();
            return;
          }
          holdText(input);
          // Refused (a start outside the region), the cell shows what the note still holds.
          void link.request({ op: "upsert", regionId: region.id, midiNotes: [{ ...n, [key]: v.value }], label: "Edit event" }, "", restore);
        });
        return h("td", {}, input);
      };
      const remove = h("button", { type: "button", "data-testid": "event-delete", title: "Delete", onclick: () => region && void link.request({ op: "delete", regionId: region.id, noteIds: [n.id], label: "Delete event" }) }, "×");
      return h("tr", { "data-note-id": n.id }, h("td", {}, noteName(n.pitch)), cell("startTicks"), cell("durationTicks"), cell("velocity"), cell("channel"), h("td", {}, remove));
    });
    // A cell being typed into stays until the change is sent; one that shows
    // what its note held is shown anew, and keeps the keys.
    const focused = document.activeElement;
    if (focused instanceof HTMLInputElement && table.contains(focused)) {
      if (focused.value !== focused.dataset.held) return;
      const id = focused.closest("tr")?.dataset.noteId;
      const key = focused.dataset.testid;
      const caret = focused.type === "text" ? [focused.selectionStart, focused.selectionEnd] : null;
      table.replaceChildren(head, ...rows);
      const again = [...table.querySelectorAll<HTMLInputElement>(`[data-testid="${key}"]`)].find((i) => i.closest("tr")?.dataset.noteId === id);
      again?.focus();
      if (again && caret && caret[0] !== null && caret[1] !== null) again.setSelectionRange(Math.min(caret[0], again.value.length), Math.min(caret[1], again.value.length));
      return;
    }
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
    holdText(transpose);
    void link.call("midiToolWindow.toEditor", { message });
  };
  spelling.addEventListener("change", send);
  transpose.addEventListener("change", send);
  body.append(field("Note names", spelling), field("Display transposition", transpose), h("p", { class: "tool-note" }, "Changes how notes are named and shown, not how they play."));
}

export async function mountMidiTool(ctx: SurfaceContext): Promise<void> {
  const tool = ctx.query.get("tool") ?? "";
  const trackId = ctx.query.get("trackId") ?? "";
  // What a tool did, or why it did nothing, is said in the window's body,
  // where the fields are: the title strip has room for a few words only.
  const status = h("p", { class: "tool-status", role: "status", "data-testid": "tool-status" });
  const link = new WindowLink(ctx.bridge, trackId, status, "midiToolWindow.request");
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
  // Typing anew leaves nothing to redo in the field.
  document.addEventListener("input", (e) => {
    if (e.target instanceof HTMLInputElement) delete e.target.dataset.undone;
  });
  document.addEventListener("keydown", (e) => {
    const t = e.target as HTMLElement;
    if (t instanceof HTMLInputElement && isUndoKey(e) && undoInField(t, e)) {
      e.preventDefault();
      return;
    }
    if (t instanceof HTMLInputElement && !isUndoKey(e)) return;
    if (t && t.tagName === "SELECT" && !isUndoKey(e)) return;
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
  // Above a long list, below the buttons elsewhere.
  if (tool === "eventList") body.prepend(status);
  else body.append(status);
  await link.load("midiToolWindow.getState", {});
}
