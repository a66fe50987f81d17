// Tells the engine where the page shows menus, pop-overs and dialogs, so that
// floating plug-in windows keep out of them; an empty list once they close.
// Watches the document instead of each menu, so every menu of the page counts.
import type { BridgeClient } from "../bridge/client";

const overlaySelector = '[role="menu"], [role="dialog"], [role="alertdialog"], [role="listbox"].popover, .modal-backdrop, [data-overlay]';

function visible(el: HTMLElement): boolean {
  if (el.hidden || el.closest("[hidden]")) return false;
  return el.getClientRects().length > 0;
}

export function watchOverlays(bridge: BridgeClient, root: HTMLElement = document.body): () => void {
  let sent = "[]|false";
  let scheduled = false;
  const report = () => {
    scheduled = false;
    const rects: { x: number; y: number; width: number; height: number; id: string }[] = [];
    let modal = false;
    const seen = new Set<Element>();
    for (const el of root.querySelectorAll<HTMLElement>(overlaySelector)) {
      if (!visible(el)) continue;
      // A dialog inside a backdrop counts once: the backdrop covers it.
      if ([...seen].some((s) => s.contains(el))) continue;
      seen.add(el);
      const isModal = el.classList.contains("modal-backdrop") || el.getAttribute("aria-modal") === "true";
      modal ||= isModal;
      const r = el.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) continue;
      rects.push({ x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height), id: el.dataset.testid || el.getAttribute("aria-label") || el.className || el.tagName.toLowerCase() });
    }
    const key = JSON.stringify(rects) + "|" + modal;
    if (key === sent) return;
    sent = key;
    const viewport = { width: Math.round(window.innerWidth), height: Math.round(window.innerHeight) };
    bridge.call("app.setInAppOverlays", { viewport, rects, modal }).catch(() => undefined);
  };
  const schedule = () => {
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(report);
  };
  // Only changes that can show or hide an overlay count: the page changes
  // styles, classes and rows all the time (playhead, meters, strips).
  const touches = (node: Node) => node instanceof Element && (node.matches(overlaySelector) || (node.firstElementChild !== null && node.querySelector(overlaySelector) !== null));
  // Views write `hidden` again with the value it already has on every store
  // change; such writes show or hide nothing, and the full report they would
  // cause walks the whole document.
  const attributeChanged = (m: MutationRecord) => m.oldValue !== (m.target as Element).getAttribute(m.attributeName ?? "");
  const observer = new MutationObserver((mutations) => {
    for (const m of mutations) {
      if (m.type === "attributes" ? attributeChanged(m) && touches(m.target) : [...m.addedNodes, ...m.removedNodes].some(touches)) {
        schedule();
        return;
      }
    }
  });
  observer.observe(root, { subtree: true, childList: true, attributes: true, attributeOldValue: true, attributeFilter: ["hidden", "open", "aria-expanded"] });
  window.addEventListener("resize", schedule);
  return () => {
    observer.disconnect();
    window.removeEventListener("resize", schedule);
  };
}
