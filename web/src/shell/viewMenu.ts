// The title bar's View menu. The window has no native menu bar (the engine
// ignores the menu model), so the page draws this one; parts of the page add
// their own entries, and a checked entry is read again each time it opens.
import type { Store } from "../state/store";
import { h } from "../ui/dom";
import { wireMenuKeys } from "../ui/floatingMenus";
import { shortcutKeys } from "./shortcuts";
import { closeTitlePanel, menuEntryContent, openTitlePanel } from "./titleMenu";

export interface ViewMenuItem {
  testId: string;
  label: string;
  // The shortcut table's id of the command, when it has keys.
  shortcut?: string;
  run: () => void;
  checked?: () => boolean;
}

export interface ViewMenu {
  addItem(item: ViewMenuItem): void;
  refresh(): void;
}

let created: ViewMenu | null = null;

export function viewMenu(store: Store): ViewMenu {
  if (created) return created;
  const panel = h("div", { class: "file-menu-panel view-menu-panel", role: "menu", "data-testid": "view-menu-panel", hidden: true });
  const entries: { item: ViewMenuItem; el: HTMLButtonElement }[] = [];
  const refresh = () => {
    for (const { item, el } of entries) if (item.checked) el.setAttribute("aria-checked", String(item.checked()));
  };
  const addItem = (item: ViewMenuItem) => {
    const el = h("button", { type: "button", role: item.checked ? "menuitemcheckbox" : "menuitem", "data-testid": item.testId, "aria-keyshortcuts": item.shortcut ? shortcutKeys(item.shortcut).replace("Ctrl", "Control") : undefined }, ...menuEntryContent(item.label, item.shortcut));
    el.addEventListener("click", () => {
      closeTitlePanel(button, panel);
      item.run();
    });
    entries.push({ item, el });
    panel.append(el);
    refresh();
  };
  addItem({ testId: "view-menu-arrange", label: "Arrange", run: () => store.update({ view: "arrange" }), checked: () => store.get().view === "arrange" });
  addItem({ testId: "view-menu-mix", label: "Mix", shortcut: "toggleMixer", run: () => store.update({ view: "mix" }), checked: () => store.get().view === "mix" });

  const button = h("button", { class: "title-action", type: "button", "data-testid": "view-menu", title: "Views and windows" }, "View");
  button.addEventListener("click", (e) => {
    if (!panel.hidden) return closeTitlePanel(button, panel);
    refresh();
    openTitlePanel(button, panel, e.detail === 0);
  });
  wireMenuKeys(panel, () => {
    closeTitlePanel(button, panel);
    button.focus();
  });
  document.addEventListener("pointerdown", (e) => {
    if (!panel.hidden && !panel.contains(e.target as Node) && e.target !== button) closeTitlePanel(button, panel);
  }, true);
  const anchor = document.querySelector('[data-testid="file-menu"]')?.parentElement ?? document.querySelector('[data-testid="new-session"]');
  if (anchor) anchor.after(button);
  else document.querySelector('[data-testid="titlebar"]')?.append(button);
  document.body.append(panel);
  created = { addItem, refresh };
  return created;
}
