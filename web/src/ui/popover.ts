// A panel that opens beside the control that shows it: placed below the
// control but kept inside the window, and closed by Escape or a press
// anywhere outside it and its control, as menus are.
// While a panel is open the control that opened it has no tooltip: shown
// under the pointer that opened the panel, it would cover the panel's first
// entries (a menu's, the first setting of a settings panel). However the
// panel is hidden again (a choice, Escape, a press elsewhere, another part of
// the page), the tooltip comes back.
const tooltipsWatched = new WeakSet<HTMLElement>();
export function noTooltipWhileOpen(button: HTMLElement, panel: HTMLElement): void {
  if (tooltipsWatched.has(panel)) return;
  tooltipsWatched.add(panel);
  const follow = () => {
    if (!panel.hidden && button.title) {
      button.dataset.title = button.title;
      button.removeAttribute("title");
    } else if (panel.hidden && button.dataset.title) {
      button.title = button.dataset.title;
      delete button.dataset.title;
    }
  };
  new MutationObserver(follow).observe(panel, { attributes: true, attributeFilter: ["hidden"] });
  follow();
}

export class Popover {
  private readonly onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.stopPropagation();
    this.close();
    this.anchor.focus();
  };
  private readonly onPress = (e: PointerEvent) => {
    const t = e.target as Node | null;
    if (t && (this.panel.contains(t) || this.anchor.contains(t))) return;
    this.close();
  };

  constructor(
    readonly panel: HTMLElement,
    private readonly anchor: HTMLElement,
  ) {
    panel.hidden = true;
    noTooltipWhileOpen(anchor, panel);
  }

  get isOpen(): boolean {
    return !this.panel.hidden;
  }

  toggle(): void {
    if (this.isOpen) this.close();
    else this.open();
  }

  open(): void {
    this.panel.hidden = false;
    const margin = 4;
    const r = this.anchor.getBoundingClientRect();
    const p = this.panel.getBoundingClientRect();
    const left = Math.max(margin, Math.min(r.left, window.innerWidth - p.width - margin));
    const below = r.bottom + margin;
    const top = below + p.height + margin <= window.innerHeight ? below : Math.max(margin, r.top - p.height - margin);
    this.panel.style.left = left + "px";
    this.panel.style.top = top + "px";
    this.panel.style.maxHeight = `${window.innerHeight - 2 * margin}px`;
    document.addEventListener("keydown", this.onKey, true);
    document.addEventListener("pointerdown", this.onPress, true);
  }

  close(): void {
    this.panel.hidden = true;
    document.removeEventListener("keydown", this.onKey, true);
    document.removeEventListener("pointerdown", this.onPress, true);
  }
}
