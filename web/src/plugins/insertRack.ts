// The insert rack of a mixer strip: one row per insert in slot order, a
// spinner row for each creation still loading, and an empty row to drop a
// plug-in on. Rows are dragged to another slot (move) or another strip
// (transfer); a double-click opens the plug-in's window.
import { placeInWindow, wireMenuKeys } from "../ui/floatingMenus";
import { ControlError } from "../ui/controlError";
import { h, setText, toggleClass, icon } from "../ui/dom";
import type { Track } from "../state/model";
import { describeUnavailable, maxInsertSlots, type Insert } from "./insertModel";
import type { InsertsController, PendingInsert } from "./insertsController";

const dragThresholdPx = 5;

// Where a drop lands: a track and a slot (-1 appends).
export interface DropTarget {
  trackId: string;
  slotIndex: number;
  el: HTMLElement;
}

// The slot or track under a point: a rack row, a rack, a mixer strip or a track header.
export function dropTargetAt(clientX: number, clientY: number): DropTarget | null {
  const el = document.elementFromPoint(clientX, clientY) as HTMLElement | null;
  if (!el) return null;
  const slot = el.closest<HTMLElement>("[data-insert-slot]");
  if (slot && slot.dataset.trackId) return { trackId: slot.dataset.trackId, slotIndex: Number(slot.dataset.insertSlot), el: slot };
  const holder = el.closest<HTMLElement>("[data-testid=strip], [data-testid=track-header], .track-header, [data-track-id]");
  if (holder && holder.dataset.trackId) return { trackId: holder.dataset.trackId, slotIndex: -1, el: holder };
  return null;
}

// A drag that follows the pointer and marks the target under it.
export function followDrag(e: PointerEvent, label: string, onDrop: (target: DropTarget | null) => void, onClick?: () => void): void {
  const startX = e.clientX;
  const startY = e.clientY;
  let ghost: HTMLElement | null = null;
  let marked: HTMLElement | null = null;
  const mark = (el: HTMLElement | null) => {
    if (marked === el) return;
    marked?.classList.remove("insert-drop-target");
    marked = el;
    marked?.classList.add("insert-drop-target");
  };
  const move = (ev: PointerEvent) => {
    if (!ghost && Math.hypot(ev.clientX - startX, ev.clientY - startY) < dragThresholdPx) return;
    if (!ghost) {
      ghost = h("div", { class: "insert-drag-ghost", "data-testid": "insert-drag-ghost" });
      ghost.textContent = label;
      document.body.append(ghost);
    }
    ghost.style.transform = `translate(${ev.clientX + 8}px, ${ev.clientY + 8}px)`;
    mark(dropTargetAt(ev.clientX, ev.clientY)?.el ?? null);
  };
  const up = (ev: PointerEvent) => {
    document.removeEventListener("pointermove", move);
    mark(null);
    if (!ghost) {
      onClick?.();
      return;
    }
    ghost.remove();
    onDrop(dropTargetAt(ev.clientX, ev.clientY));
  };
  document.addEventListener("pointermove", move);
  document.addEventListener("pointerup", up, { once: true });
}

// Asks before an insert is deleted; resolves true when confirmed.
export function confirmInsertDelete(name: string): Promise<boolean> {
  return new Promise((resolve) => {
    const finish = (answer: boolean) => {
      backdrop.remove();
      resolve(answer);
    };
    const cancel = h("button", { class: "btn", type: "button", "data-testid": "insert-delete-cancel", onclick: () => finish(false) }, "Cancel");
    const confirm = h("button", { class: "btn danger", type: "button", "data-testid": "insert-delete-confirm", onclick: () => finish(true) }, "Delete");
    const title = h("h2", { id: "insert-delete-title" });
    title.textContent = `Delete the plug-in "${name}"?`;
    const backdrop = h(
      "div",
      { class: "modal-backdrop", "data-testid": "insert-delete-dialog" },
      h("div", { class: "modal", role: "alertdialog", "aria-modal": "true", "aria-labelledby": "insert-delete-title" }, title, h("p", {}, "Its settings are lost."), h("div", { class: "modal-buttons" }, cancel, confirm)),
    );
    backdrop.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Escape") finish(false);
    });
    document.body.append(backdrop);
    requestAnimationFrame(() => cancel.focus());
  });
}

export class InsertRack {
  readonly el: HTMLElement;
  private readonly rows: HTMLElement;
  readonly error = new ControlError();
  private shownKey = "";

  constructor(trackId: string, private readonly inserts: InsertsController, private readonly tracks: () => Track[] = () => []) {
    this.rows = h("div", { class: "insert-rows" });
    this.el = h("div", { class: "insert-rack", "data-testid": "insert-rack", "data-track-id": trackId }, this.rows, this.error.el);
  }

  update(trackId: string): void {
    this.el.dataset.trackId = trackId;
    const list = this.inserts.insertsOf(trackId);
    const pending = this.inserts.pendingOf(trackId);
    const key = JSON.stringify([list.map((i) => [i.id, i.slotIndex, i.bypassed, i.pluginName, i.unavailable?.reason ?? "", i.supportsKeyInput, i.keyInput?.trackId ?? ""]), pending.map((p) => [p.insertId, p.slotIndex])]);
    if (key === this.shownKey) return;
    this.shownKey = key;
    const rows: HTMLElement[] = [];
    const entries: (Insert | PendingInsert)[] = [...list, ...pending].sort((a, b) => a.slotIndex - b.slotIndex);
    for (const entry of entries) rows.push("id" in entry ? this.insertRow(entry) : this.pendingRow(entry));
    if (entries.length < maxInsertSlots) {
      const next = entries.length ? Math.min(maxInsertSlots - 1, Math.max(...entries.map((x) => x.slotIndex)) + 1) : 0;
      rows.push(h("div", { class: "insert-row empty", "data-testid": "insert-empty", "data-insert-slot": next, "data-track-id": trackId, title: "Drop a plug-in here" }, "+"));
    }
    this.rows.replaceChildren(...rows);
  }

  get rowCount(): number {
    return this.rows.childElementCount;
  }

  private insertRow(insert: Insert): HTMLElement {
    const name = h("span", { class: "insert-name" });
    setText(name, insert.pluginName);
    const bypass = h("button", { class: "insert-bypass", type: "button", "data-testid": "insert-bypass", "aria-pressed": String(insert.bypassed), title: insert.bypassed ? "Bypassed: click to switch on" : "Click to bypass", "aria-label": "Bypass" }, icon("power"));
    const remove = h("button", { class: "insert-delete", type: "button", "data-testid": "insert-delete", title: "Delete the plug-in", "aria-label": "Delete the plug-in" }, "×");
    const row = h("div", { class: "insert-row", "data-testid": "insert-slot", "data-insert-id": insert.id, "data-insert-slot": insert.slotIndex, "data-track-id": insert.trackId }, bypass, name);
    if (insert.supportsKeyInput) {
      const keyName = insert.keyInput ? this.tracks().find((t) => t.id === insert.keyInput?.trackId)?.name ?? insert.keyInput.trackId : "";
      const key = h("button", { class: "insert-key", type: "button", "data-testid": "insert-key", "aria-pressed": String(!!insert.keyInput), title: keyName ? `Keyed from ${keyName}` : "Key input: another track drives this plug-in" }, "K");
      key.addEventListener("click", (e) => {
        e.stopPropagation();
        this.chooseKey(insert, key);
      });
      row.append(key);
    }
    row.append(remove);
    toggleClass(row, "bypassed", insert.bypassed);
    if (insert.unavailable) {
      row.classList.add("unavailable");
      row.title = describeUnavailable(insert.unavailable);
    } else row.title = `${insert.pluginName}: double-click to open, drag to move`;
    bypass.addEventListener("click", (e) => {
      e.stopPropagation();
      void this.inserts.setBypass(insert, !insert.bypassed);
    });
    remove.addEventListener("click", async (e) => {
      e.stopPropagation();
      if (await confirmInsertDelete(insert.pluginName)) await this.inserts.remove(insert);
    });
    name.addEventListener("dblclick", () => void this.inserts.openEditor(insert));
    name.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      e.stopPropagation();
      followDrag(e, insert.pluginName, (target) => {
        if (!target || target.el.closest("[data-insert-id]")?.getAttribute("data-insert-id") === insert.id) return;
        if (target.trackId === insert.trackId) {
          const slot = target.slotIndex < 0 ? Math.max(0, this.inserts.insertsOf(insert.trackId).length - 1) : target.slotIndex;
          if (slot !== insert.slotIndex) void this.inserts.move(insert, Math.min(maxInsertSlots - 1, slot));
        } else {
          const theirs = this.inserts.insertsOf(target.trackId);
          const slot = target.slotIndex < 0 ? theirs.length : target.slotIndex;
          void this.inserts.transfer(insert, target.trackId, Math.min(maxInsertSlots - 1, slot));
        }
      });
    });
    return row;
  }

  // A menu of the tracks that can key the insert, and "None".
  private chooseKey(insert: Insert, anchor: HTMLElement): void {
    document.querySelector(".insert-key-menu")?.remove();
    const menu = h("div", { class: "floating-menu insert-key-menu", role: "menu", "data-testid": "insert-key-menu" });
    const close = () => {
      menu.remove();
      document.removeEventListener("pointerdown", outside, true);
    };
    const outside = (e: Event) => {
      if (!menu.contains(e.target as Node)) close();
    };
    const choice = (label: string, trackId: string | null) => {
      const b = h("button", { type: "button", role: "menuitemradio", "aria-checked": String((insert.keyInput?.trackId ?? null) === trackId), "data-testid": "insert-key-choice" });
      b.textContent = label;
      b.addEventListener("click", () => {
        close();
        void this.inserts.setKeyInput(insert, trackId);
      });
      return b;
    };
    menu.append(choice("None", null));
    for (const t of this.tracks()) if (t.id !== insert.trackId && t.type !== "master") menu.append(choice(t.name, t.id));
    const r = anchor.getBoundingClientRect();
    document.body.append(menu);
    placeInWindow(menu, r.left, r.bottom + 2, r.right, r.top - 2);
    wireMenuKeys(menu, close);
    document.addEventListener("pointerdown", outside, true);
  }

  private pendingRow(p: PendingInsert): HTMLElement {
    const name = h("span", { class: "insert-name" });
    setText(name, p.name);
    return h("div", { class: "insert-row loading", "data-testid": "insert-loading", "data-insert-slot": p.slotIndex, "data-track-id": p.trackId, title: `${p.name} is loading` }, h("span", { class: "spinner" }), name);
  }
}
