// A modal question before something is deleted: Cancel has the focus, Escape
// cancels and Tab keeps to the two buttons.
import { h } from "./dom";

export interface DeleteQuestion {
  // Prefix of the dialog's test ids and element ids, e.g. "track-delete".
  id: string;
  title: string;
  body: Node[];
  confirmLabel: string;
  // The id of the body's element that says what goes, when one does.
  describedBy?: string;
}

// Resolves true when the user confirms.
export function confirmDelete(q: DeleteQuestion): Promise<boolean> {
  return new Promise((resolve) => {
    const finish = (answer: boolean) => {
      backdrop.remove();
      resolve(answer);
    };
    const cancel = h("button", { class: "btn", type: "button", "data-testid": `${q.id}-cancel`, onclick: () => finish(false) }, "Cancel");
    const confirm = h("button", { class: "btn danger", type: "button", "data-testid": `${q.id}-confirm`, onclick: () => finish(true) }, q.confirmLabel);
    const backdrop = h(
      "div",
      { class: "modal-backdrop", "data-testid": `${q.id}-dialog` },
      h(
        "div",
        { class: "modal", role: "alertdialog", "aria-modal": "true", "aria-labelledby": `${q.id}-title`, ...(q.describedBy ? { "aria-describedby": q.describedBy } : {}) },
        h("h2", { id: `${q.id}-title` }, q.title),
        ...q.body,
        h("div", { class: "modal-buttons" }, cancel, confirm),
      ),
    );
    backdrop.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Escape") finish(false);
      else if (e.key === "Tab") {
        e.preventDefault();
        (document.activeElement === cancel ? confirm : cancel).focus();
      }
    });
    document.body.append(backdrop);
    requestAnimationFrame(() => cancel.focus());
  });
}
