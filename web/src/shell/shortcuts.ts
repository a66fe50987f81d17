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

function parseSpec(text: string): KeySpec {
  const parts = text.split("+");
  // "+" itself is a key: "Ctrl++" or "+".
  const key = text.endsWith("+") ? "+" : parts[parts.length - 1];
  const mods = text.endsWith("+") ? parts.slice(0, -2) : parts.slice(0, -1);
  return { ctrl: mods.includes("Ctrl"), shift: mods.includes("Shift"), key: key.length === 1 ? key.toLowerCase() : key };
}

const specs = new Map(shortcuts.map((s) => [s.id, s.keys.map(parseSpec)]));

function pressedKey(e: KeyboardEvent): string {
  if (e.code === "Space" || e.key === " ") return "Space";
  return e.key.length === 1 ? e.key.toLowerCase() : e.key;
}

function matches(spec: KeySpec, e: KeyboardEvent): boolean {
  if (e.altKey || (e.ctrlKey || e.metaKey) !== spec.ctrl) return false;
  const key = pressedKey(e);
  if (key !== spec.key) return false;
  // Shift counts only for letters: "+" and "," need it on some keyboards.
  return /^[a-z]$/.test(key) ? e.shiftKey === spec.shift : true;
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
    if (!run) return false;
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
