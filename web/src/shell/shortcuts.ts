// Keyboard shortcuts: one table (shortcutTable.json) says which keys do
// what; each part of the page registers the handlers of its scope and runs
// key presses through it. The help's shortcut reference is generated from the
// same table when the page is built, so the two cannot drift apart.
import table from "./shortcutTable.json";

export type ShortcutScope = "window" | "global" | "editing";

export interface Shortcut {
  id: string;
  scope: ShortcutScope;
  keys: string[];
  label: string;
  group: string;
  // Where the page shows the keys: a menu entry's and a control's test id, a help topic.
  menu?: string;
  title?: string;
  topic?: string;
  // "arrangement": the keys also move a focused control (the arrows, Enter),
  // so they act only while the arrangement has the keyboard.
  where?: string;
}

export type ShortcutHandler = (e: KeyboardEvent) => void;

interface KeySpec {
  ctrl: boolean;
  shift: boolean;
  key: string;
}

export const shortcuts: readonly Shortcut[] = (table.shortcuts as Shortcut[]).map((s) => ({ ...s }));

// The keys of a shortcut as a menu shows them beside its command.
export function shortcutKeys(id: string): string {
  const s = shortcuts.find((x) => x.id === id);
  if (!s) throw new Error(`no shortcut "${id}" in the table`);
  return s.keys[0];
}

const registered = new Map<string, ShortcutHandler>();

// The table writes keys as a menu shows them; the browser names some otherwise.
const browserKeyNames: Record<string, string> = { Left: "ArrowLeft", Right: "ArrowRight", Up: "ArrowUp", Down: "ArrowDown", Menu: "ContextMenu" };

function parseSpec(text: string): KeySpec {
  const parts = text.split("+");
  // "+" itself is a key: "Ctrl++" or "+".
  const key = text.endsWith("+") ? "+" : parts[parts.length - 1];
  const mods = text.endsWith("+") ? parts.slice(0, -2) : parts.slice(0, -1);
  return { ctrl: mods.includes("Ctrl"), shift: mods.includes("Shift"), key: key.length === 1 ? key.toLowerCase() : (browserKeyNames[key] ?? key) };
}

const specs = new Map(shortcuts.map((s) => [s.id, s.keys.map(parseSpec)]));
// Keys that mean one thing with Shift and another without (beside the letters).
const shiftedKeys = new Set([...specs.values()].flat().filter((k) => k.shift && k.key.length > 1).map((k) => k.key));

// Keys of one character without Ctrl (letters, "," "." "-" "=" "+") act on
// the arrangement or the mixer only. Where a dialog, menu or panel holds the
// keyboard they do nothing; nor once it closed and left the keyboard nowhere,
// as typing that went on after Enter would otherwise split, mute or record.
// A press on the arrangement, the mixer or the bars around them gives them
// back the keyboard.
const panels = "[role=dialog], [role=alertdialog], [role=menu], .dialog, .popover, .modal-backdrop, [data-overlay]";
let keyboardLeftInPanel = false;
const inPanel = (target: EventTarget | null) => !!(target as Element | null)?.closest?.(panels);
if (typeof document !== "undefined") {
  document.addEventListener("focusin", (e) => (keyboardLeftInPanel = inPanel(e.target)), true);
  for (const press of ["pointerdown", "mousedown"]) document.addEventListener(press, (e) => (keyboardLeftInPanel = inPanel(e.target)), true);
}

function keyboardInWorkspace(): boolean {
  const focused = document.activeElement;
  if (!focused || focused === document.body || focused === document.documentElement) return !keyboardLeftInPanel;
  return !inPanel(focused);
}

// A key another window of the page's own forwards (a plug-in window) means what it would on the arrangement.
export function keysToWorkspace(): void {
  keyboardLeftInPanel = false;
}

// The arrangement has the keyboard while its lanes or its ruler are focused,
// or nothing is and no panel kept it last.
function keyboardOnArrangement(): boolean {
  const arrange = document.querySelector<HTMLElement>('[data-testid="arrange"]');
  if (!arrange || arrange.hidden) return false;
  const focused = document.activeElement;
  if (!focused || focused === document.body || focused === document.documentElement) return !keyboardLeftInPanel;
  return focused.matches(".lanes, .ruler");
}

function isSingleKey(s: Shortcut): boolean {
  return specs.get(s.id)!.every((spec) => !spec.ctrl && spec.key.length === 1);
}

function pressedKey(e: KeyboardEvent): string {
  if (e.code === "Space" || e.key === " ") return "Space";
  return e.key.length === 1 ? e.key.toLowerCase() : e.key;
}

function matches(spec: KeySpec, e: KeyboardEvent): boolean {
  if (e.altKey || (e.ctrlKey || e.metaKey) !== spec.ctrl) return false;
  const key = pressedKey(e);
  if (key !== spec.key) return false;
  // Shift counts only for letters and for keys with a Shift command of their
  // own: "+" and "," need it on some keyboards.
  return /^[a-z]$/.test(key) || shiftedKeys.has(key) ? e.shiftKey === spec.shift : true;
}

// The shortcut of a scope that the key press means, if any.
export function shortcutFor(e: KeyboardEvent, scope: ShortcutScope): Shortcut | null {
  for (const s of shortcuts) if (s.scope === scope && specs.get(s.id)!.some((spec) => matches(spec, e))) return s;
  return null;
}

// Registers the handlers of a scope and answers the key handler to install.
// A handler for a shortcut the table does not name is refused at once.
export function shortcutHandler(scope: ShortcutScope, handlers: Record<string, ShortcutHandler>): (e: KeyboardEvent) => boolean {
  for (const [id, run] of Object.entries(handlers)) {
    const s = shortcuts.find((x) => x.id === id);
    if (!s || s.scope !== scope) throw new Error(`shortcut "${id}" is not in the ${scope} shortcut table`);
    registered.set(id, run);
  }
  return (e) => {
    const s = shortcutFor(e, scope);
    const run = s ? handlers[s.id] : undefined;
    if (!run || (isSingleKey(s!) && !keyboardInWorkspace()) || (s!.where === "arrangement" && !keyboardOnArrangement())) return false;
    e.preventDefault();
    run(e);
    return true;
  };
}

export function registeredShortcutIds(): string[] {
  return [...registered.keys()];
}

export function shortcutKeysText(id: string): string {
  return shortcuts.find((s) => s.id === id)?.keys.join(" or ") ?? "";
}

// For tests and the help: which table entries have handlers.
(window as unknown as Record<string, unknown>).__tarnvelleShortcuts = {
  table: () => shortcuts.map((s) => s.id),
  handlers: registeredShortcutIds,
};
