// A refusal shown beside the control it belongs to, for a few seconds.
import { h, setText } from "./dom";

const shownForMs = 7000;

export class ControlError {
  readonly el = h("div", { class: "control-error", role: "alert", hidden: true, "data-testid": "control-error" });
  private timer: number | undefined;

  show(sentence: string | null): void {
    window.clearTimeout(this.timer);
    if (!sentence) {
      this.el.hidden = true;
      return;
    }
    setText(this.el, sentence);
    this.el.title = sentence;
    this.el.hidden = false;
    this.timer = window.setTimeout(() => (this.el.hidden = true), shownForMs);
  }
}
