// Tab and Shift+Tab move the keyboard through the controls the window shows,
// in the page's order, and come round past the last one to the first: left
// to itself, the web view hands the keyboard to the window around it at the
// end of the page, which gives it back with nothing focused, so a keyboard
// user would lose it after every round. An open dialog keeps them inside it.
const focusable = "a[href], button, input, select, textarea, [tabindex]";

function canTakeFocus(el: HTMLElement): boolean {
  if (el.tabIndex < 0 || (el as HTMLButtonElement).disabled || el.closest("[hidden], [inert]")) return false;
  if (!el.getClientRects().length) return false;
  return getComputedStyle(el).visibility !== "hidden";
}

// The dialog on top, if one is open: the last shown in the page's order.
function openDialog(): HTMLElement | null {
  const shown = [...document.querySelectorAll<HTMLElement>(".modal-backdrop, .dialog.floating-menu, [role=dialog][aria-modal=true]")].filter(
    (d) => !d.hidden && d.getClientRects().length > 0,
  );
  return shown[shown.length - 1] ?? null;
}

export function installFocusOrder(): void {
  document.addEventListener("keydown", (e) => {
    // A part of the page that moves the keyboard itself has done so.
    if (e.key !== "Tab" || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
    const within: ParentNode = openDialog() ?? document;
    const list = [...within.querySelectorAll<HTMLElement>(focusable)].filter(canTakeFocus);
    if (!list.length) return;
    const at = list.indexOf(document.activeElement as HTMLElement);
    const next = e.shiftKey ? list[at <= 0 ? list.length - 1 : at - 1] : list[(at + 1) % list.length];
    e.preventDefault();
    next.focus();
  });
}
