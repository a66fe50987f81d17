// What every floating panel of the page shares (menus, palettes, lists):
// where it opens, kept inside the window, and the keys that work in a menu.

const margin = 4;

// Opens `el` (fixed, already in the document and shown) with its top-left
// corner at (x, y). Where it would run past the window's bottom it opens
// above `flipY` instead (the top of the control that opened it, or the
// pointer), past the right edge left of `flipX`; a panel taller or wider
// than the window keeps inside it and scrolls.
export function placeInWindow(el: HTMLElement, x: number, y: number, flipX = x, flipY = y): void {
  el.style.maxHeight = "";
  el.style.left = x + "px";
  el.style.top = y + "px";
  const box = el.getBoundingClientRect();
  const maxHeight = window.innerHeight - 2 * margin;
  const height = Math.min(box.height, maxHeight);
  const width = Math.min(box.width, window.innerWidth - 2 * margin);
  let top = y;
  if (top + height > window.innerHeight - margin) top = flipY - height >= margin ? flipY - height : window.innerHeight - margin - height;
  let left = x;
  if (left + width > window.innerWidth - margin) left = flipX - width >= margin ? flipX - width : window.innerWidth - margin - width;
  el.style.left = Math.max(margin, left) + "px";
  el.style.top = Math.max(margin, top) + "px";
  if (box.height > maxHeight) {
    el.style.maxHeight = maxHeight + "px";
    el.style.overflowY = "auto";
  }
}

// The entries a menu's keys move among: its buttons that can be pressed.
function entries(menu: HTMLElement): HTMLButtonElement[] {
  return [...menu.querySelectorAll<HTMLButtonElement>("button")].filter((b) => !b.disabled && b.getClientRects().length > 0);
}

// The keys of a menu: Up and Down (Home, End) move among its entries, Enter
// and Space press the one focused (as any button), Escape calls `close`.
// Keys pressed in the menu go no further: they are the menu's.
export function wireMenuKeys(menu: HTMLElement, close: () => void): void {
  menu.addEventListener("keydown", (e) => {
    const list = entries(menu);
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    let next: HTMLButtonElement | undefined;
    if (e.key === "ArrowDown") next = list[(at + 1) % list.length];
    else if (e.key === "ArrowUp") next = list[(at - 1 + list.length) % list.length];
    else if (e.key === "Home") next = list[0];
    else if (e.key === "End") next = list[list.length - 1];
    else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
      return;
    } else return;
    e.preventDefault();
    e.stopPropagation();
    next?.focus();
  });
}

// A menu opened from the keyboard starts on its first entry.
export function focusFirstEntry(menu: HTMLElement): void {
  entries(menu)[0]?.focus();
}
