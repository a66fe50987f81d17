// A menu of the title bar (the window has no native menu bar): a button and
// the panel it opens, with entries that show the keys of their shortcut from
// the shortcut table. The panel closes on a choice, Escape or a press outside.
import { h } from "../ui/dom";
import { focusFirstEntry, placeInWindow, wireMenuKeys } from "../ui/floatingMenus";
import { noTooltipWhileOpen } from "../ui/popover";
import { shortcutKeys } from "./shortcuts";

export interface TitleMenuItem {
  testId: string;
  label: string;
  title: string;
  run: () => void;
  // The shortcut table's id of the command, when it has keys.
  shortcut?: string;
  // Read each time the menu opens: an entry that would do nothing is greyed.
  enabled?: () => boolean;
}

export interface TitleMenu {
  button: HTMLButtonElement;
  panel: HTMLElement;
  close(): void;
}

// The label and, right of it, the keys: what a menu entry shows.
export function menuEntryContent(label: string, shortcut?: string): HTMLElement[] {
  const out = [h("span", { class: "menu-label" }, label)];
  if (shortcut) out.push(h("span", { class: "menu-keys", "data-testid": "menu-keys" }, shortcutKeys(shortcut)));
  return out;
}

// Opens a title bar button's panel below it, inside the window; from the
// keyboard on its first entry.
export function openTitlePanel(button: HTMLElement, panel: HTMLElement, fromKeyboard: boolean): void {
  noTooltipWhileOpen(button, panel);
  panel.hidden = false;
  const r = button.getBoundingClientRect();
  placeInWindow(panel, r.left, r.bottom + 4, r.right, r.top - 4);
  if (fromKeyboard) focusFirstEntry(panel);
}

export function closeTitlePanel(_button: HTMLElement, panel: HTMLElement): void {
  panel.hidden = true;
}

export function titleMenu(testId: string, label: string, title: string, items: TitleMenuItem[]): TitleMenu {
  const panel = h("div", { class: "file-menu-panel", role: "menu", "data-testid": testId + "-panel", hidden: true });
  const entries = items.map((item) => {
    const el = h(
      "button",
      { type: "button", role: "menuitem", "data-testid": item.testId, title: item.title, "aria-keyshortcuts": item.shortcut ? shortcutKeys(item.shortcut).replace("Ctrl", "Control") : undefined },
      ...menuEntryContent(item.label, item.shortcut),
    );
    el.addEventListener("click", () => {
      close();
      item.run();
    });
    panel.append(el);
    return { item, el };
  });
  const button = h("button", { class: "title-action", type: "button", "data-testid": testId, title, "aria-haspopup": "menu" }, label);
  const close = () => closeTitlePanel(button, panel);
  button.addEventListener("click", (e) => {
    if (!panel.hidden) return close();
    for (const { item, el } of entries) el.disabled = item.enabled ? !item.enabled() : false;
    openTitlePanel(button, panel, e.detail === 0);
  });
  wireMenuKeys(panel, () => {
    close();
    button.focus();
  });
  document.addEventListener("pointerdown", (e) => {
    if (!panel.hidden && !panel.contains(e.target as Node) && !button.contains(e.target as Node)) close();
  }, true);
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && !panel.hidden) {
      e.stopPropagation();
      const inside = panel.contains(document.activeElement);
      close();
      if (inside) button.focus();
    }
  }, true);
  document.body.append(panel);
  return { button, panel, close };
}
