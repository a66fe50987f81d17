// The Save as dialog: the session's name and the folder it goes in, typed or
// picked with the native folder chooser. A folder that cannot hold a session
// is refused beside the field and the dialog stays open with what was typed.
import type { BridgeClient } from "../bridge/client";
import { h, setText } from "../ui/dom";

export interface SaveTarget {
  name: string;
  // The folder the session's own folder is made in.
  folder: string;
}

// Why a typed folder cannot be used, or null when it can (as far as the page can tell).
export function folderRefusal(folder: string): string | null {
  if (!folder) return "Write the folder to save in, or choose one.";
  if (!folder.startsWith("/")) return "Write the folder as a full path, starting with /.";
  if (folder.split("/").some((part) => part === "." || part === "..")) return 'The folder path may not contain "." or ".." steps.';
  if (/[\u0000-\u001f]/.test(folder)) return "The folder path may not contain control characters.";
  return null;
}

// Says what the save does with the audio: only a save with media copies it.
export function saveAsDialog(bridge: BridgeClient, name: string, folder: string, withMedia = false): Promise<SaveTarget | null> {
  return new Promise((resolve) => {
    const form = h("form", { class: "dialog floating-menu save-as-dialog", role: "dialog", "aria-label": "Save session as", "data-testid": "form-dialog" });
    const nameField = h("input", { name: "name", type: "text", value: name, "data-testid": "field-name" });
    const folderField = h("input", { name: "folder", type: "text", value: folder, spellcheck: "false", "data-testid": "field-folder", "aria-describedby": "save-as-error" });
    const choose = h("button", { type: "button", "data-testid": "save-as-choose-folder", title: "Pick the folder with the file chooser" }, "Choose…");
    const error = h("p", { class: "field-error", id: "save-as-error", role: "alert", "data-testid": "save-as-error", hidden: true });
    let waitingForChooser = false;
    let finished = false;
    const stopListening = bridge.on<Record<string, unknown>>("directoryChosen", (d) => {
      if (!waitingForChooser || !d || typeof d !== "object") return;
      waitingForChooser = false;
      choose.disabled = false;
      if (typeof d.path === "string" && d.path.startsWith("/")) {
        folderField.value = d.path;
        showError(null);
      }
    });
    const showError = (text: string | null) => {
      setText(error, text ?? "");
      error.hidden = !text;
      folderField.setAttribute("aria-invalid", String(!!text));
    };
    const done = (value: SaveTarget | null) => {
      if (finished) return;
      finished = true;
      stopListening();
      form.remove();
      resolve(value);
    };
    choose.addEventListener("click", () => {
      waitingForChooser = true;
      choose.disabled = true;
      bridge.call("fs.chooseDirectory", { startPath: folderRefusal(folderField.value.trim()) === null ? folderField.value.trim() : "" }).catch((e) => {
        waitingForChooser = false;
        choose.disabled = false;
        showError("The folder chooser did not open: " + String((e as Error)?.message ?? e));
      });
    });
    form.append(
      h("h3", {}, "Save session as"),
      h("label", {}, "Name", nameField),
      h("label", {}, "In folder", h("span", { class: "save-as-folder" }, folderField, choose)),
      h(
        "p",
        { class: "dialog-note", "data-testid": "save-as-note" },
        withMedia
          ? "The session gets a folder of its name there, and the audio files it uses are copied into that folder."
          : "The session gets a folder of its name there. Its audio files stay where they are: Save with media, in the File menu, copies them into the folder.",
      ),
      error,
      h("div", { class: "dialog-buttons" }, h("button", { type: "button", "data-testid": "dialog-cancel", onclick: () => done(null) }, "Cancel"), h("button", { type: "submit", "data-testid": "dialog-ok" }, "Save")),
    );
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      const typed = folderField.value.trim();
      const chosen = typed.replace(/\/+$/, "") || (typed ? "/" : "");
      let refusal = folderRefusal(chosen);
      if (!refusal) {
        // A missing folder is made when saving; a file of that name cannot be.
        const found = await bridge.call<{ exists?: unknown; isDirectory?: unknown }>("fs.fileExists", { path: chosen }).catch(() => null);
        if (found && found.exists === true && found.isDirectory === false) refusal = `"${chosen}" is a file, not a folder.`;
      }
      if (refusal) {
        showError(refusal);
        folderField.focus();
        return;
      }
      done({ name: nameField.value, folder: chosen });
    });
    form.addEventListener("keydown", (e) => {
      if (e.key === "Escape") done(null);
      e.stopPropagation();
    });
    document.body.append(form);
    nameField.focus();
    nameField.select();
  });
}
