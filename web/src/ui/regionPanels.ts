// The region inspector (every field of the selected region), the region and
// marker context menus, the stretch dialog and the list of running jobs.
import type { Marker } from "../editing/markerStore";
import type { RegionEditor } from "../editing/regionEditor";
import { crossfadeLeadingOutOf, missingFileText, type Region } from "../regions/regionModel";
import { formatMinutesSeconds } from "../state/model";
import { h, setHidden, setText } from "./dom";
import { formatLength, formatPosition, parseLength, parsePosition, type Signature } from "./musicalTime";
import { menuEntryContent } from "../shell/titleMenu";
import { placeInWindow, wireMenuKeys } from "./floatingMenus";

export function closeFloating(): void {
  for (const el of document.querySelectorAll(".floating-menu")) el.remove();
}

// An entry: label, test id, what it does and, for a command with keys, its shortcut table id.
type MenuEntry = [string, string, () => void, string?];

// Opens at the pointer (or, from the keyboard, at the region or the play
// head) and inside the window; a choice or Escape gives the keyboard back to
// where it was.
function menu(clientX: number, clientY: number, items: MenuEntry[]): HTMLElement {
  const returnTo = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
  closeFloating();
  const el = h("div", { class: "floating-menu", role: "menu", "data-testid": "context-menu" });
  const back = () => {
    if (returnTo?.isConnected) returnTo.focus();
  };
  for (const [label, testId, run, shortcut] of items)
    el.append(
      h("button", { type: "button", role: "menuitem", "data-testid": testId, onclick: () => {
        closeFloating();
        back();
        run();
      } }, ...menuEntryContent(label, shortcut)),
    );
  document.body.append(el);
  placeInWindow(el, clientX, clientY);
  wireMenuKeys(el, () => {
    closeFloating();
    back();
  });
  const away = (e: Event) => {
    if (!el.contains(e.target as Node)) {
      el.remove();
      document.removeEventListener("pointerdown", away, true);
    }
  };
  document.addEventListener("pointerdown", away, true);
  return el;
}

// A small form in a dialog; resolves with the values, or null when dismissed.
export function formDialog(title: string, fields: { key: string; label: string; value: string; type?: string; options?: string[] }[]): Promise<Record<string, string> | null> {
  return new Promise((resolve) => {
    closeFloating();
    const form = h("form", { class: "dialog floating-menu", role: "dialog", "aria-label": title, "data-testid": "form-dialog" });
    form.append(h("h3", {}, title));
    const inputs = new Map<string, HTMLInputElement | HTMLSelectElement>();
    for (const f of fields) {
      let input: HTMLInputElement | HTMLSelectElement;
      if (f.options) {
        input = h("select", { name: f.key, "data-testid": "field-" + f.key });
        for (const o of f.options) input.append(h("option", { value: o }, o));
        input.value = f.value;
      } else input = h("input", { name: f.key, type: f.type ?? "text", value: f.value, step: "any", "data-testid": "field-" + f.key });
      inputs.set(f.key, input);
      form.append(h("label", {}, f.label, input));
    }
    const done = (ok: boolean) => {
      form.remove();
      if (!ok) return resolve(null);
      const out: Record<string, string> = {};
      for (const [k, i] of inputs) out[k] = i.value;
      resolve(out);
    };
    form.append(h("div", { class: "dialog-buttons" }, h("button", { type: "button", "data-testid": "dialog-cancel", onclick: () => done(false) }, "Cancel"), h("button", { type: "submit", "data-testid": "dialog-ok" }, "OK")));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      done(true);
    });
    form.addEventListener("keydown", (e) => {
      if (e.key === "Escape") done(false);
      e.stopPropagation();
    });
    document.body.append(form);
    (inputs.values().next().value as HTMLElement | undefined)?.focus();
  });
}

// The clipboard commands the Edit menu and the shortcuts run.
export interface RegionClipboardCommands {
  cut(): void;
  copy(): void;
  paste(): void;
  duplicate(): void;
}

export function openRegionMenu(editor: RegionEditor, region: Region, clientX: number, clientY: number, splitAt: () => number, clipboard: RegionClipboardCommands): void {
  const ids = editor.selection.size ? [...editor.selection] : [region.id];
  const items: MenuEntry[] = [
    ["Cut", "menu-cut", clipboard.cut, "cut"],
    ["Copy", "menu-copy", clipboard.copy, "copy"],
    ["Paste", "menu-paste", clipboard.paste, "paste"],
    ["Duplicate", "menu-duplicate", clipboard.duplicate, "duplicate"],
    ["Split at play head", "menu-split", () => void editor.split(splitAt()), "split"],
    [region.muted ? "Unmute" : "Mute", "menu-mute", () => void editor.toggleMute(ids)],
    ["Colour…", "menu-colour", async () => {
      const v = await formDialog("Region colour", [{ key: "color", label: "Colour", value: "#" + (region.color ?? "3b82f6"), type: "color" }]);
      if (v) await editor.setColor(ids, v.color);
    }],
  ];
  if (!region.midiNotes) {
    items.push(["Stretch and pitch…", "menu-stretch", async () => {
      const v = await formDialog("Stretch and pitch", [
        { key: "factor", label: "Length factor", value: "1", type: "number" },
        { key: "semitones", label: "Pitch (semitones, -24 to 24)", value: "0", type: "number" },
        { key: "quality", label: "Quality", value: "high", options: ["high", "fast"] },
      ]);
      if (!v) return;
      const factor = Number(v.factor);
      const semitones = Number(v.semitones);
      if (!(factor > 0 && factor <= 10) || !(semitones >= -24 && semitones <= 24)) {
        editor.notify("warning", "The length factor is above 0 and at most 10; the pitch is -24 to 24 semitones.");
        return;
      }
      await editor.process("stretch", ids, { stretchFactor: factor, pitchSemitones: semitones, quality: v.quality === "fast" ? "fast" : "high" });
    }]);
    items.push(["Invert phase", "menu-invert", () => void editor.process("invert", ids)]);
  }
  items.push(["Delete", "menu-delete", () => void editor.deleteSelected(), "deleteSelected"]);
  menu(clientX, clientY, items);
}

// The menu of a lane's empty space on an instrument track.
export function openLaneMenu(editor: RegionEditor, trackId: string, ticks: number, clientX: number, clientY: number): void {
  menu(clientX, clientY, [["New MIDI region", "menu-new-midi-region", () => void editor.createMidiRegion(trackId, ticks)]]);
}

export function openMarkerMenu(editor: RegionEditor, marker: Marker, clientX: number, clientY: number): void {
  menu(clientX, clientY, [
    ["Rename…", "menu-rename-marker", async () => {
      const v = await formDialog("Rename marker", [{ key: "name", label: "Name", value: marker.name }]);
      if (v && v.name.trim()) await editor.updateMarker(marker.id, { name: v.name.trim() });
    }],
    ["Delete marker", "menu-delete-marker", () => void editor.deleteMarker(marker.id)],
  ]);
}

// Every field of one selected region that applies to its kind; a change is
// one undoable edit. Places and lengths are written in bars, beats and ticks,
// with the time beside them.
// `done`: where the keyboard goes after Enter or Escape in a field (the arrangement).
export function createInspector(editor: RegionEditor, signature: () => Signature, done: () => void = () => undefined): HTMLElement {
  const el = h("aside", { class: "region-inspector", "data-testid": "region-inspector", hidden: true });
  const title = h("div", { class: "inspector-title", "data-testid": "inspector-title" });
  const kind = h("div", { class: "inspector-kind", "data-testid": "inspector-kind" });
  const error = h("div", { class: "inspector-error control-error", role: "alert", "data-testid": "inspector-error", hidden: true });
  const rows = new Map<string, HTMLElement>();
  const times = new Map<string, HTMLElement>();
  const field = (key: string, label: string, type = "number", time = false) => {
    const input = h("input", { type, step: "any", "data-testid": "inspector-" + key, name: key, "aria-label": label });
    const row = h("label", {}, h("span", { class: "inspector-label" }, label), input);
    if (time) {
      input.classList.add("musical");
      const shown = h("span", { class: "inspector-time", "data-testid": "inspector-" + key + "-time" });
      times.set(key, shown);
      row.append(shown);
    }
    rows.set(key, row);
    el.append(row);
    return input;
  };
  el.append(title, kind);
  const start = field("start", "Start", "text", true);
  const end = field("end", "End", "text", true);
  const length = field("length", "Length", "text", true);
  const offset = field("offset", "Offset", "text", true);
  const gain = field("gain", "Gain (dB)");
  const fadeIn = field("fadeIn", "Fade in (ms)");
  const fadeOut = field("fadeOut", "Fade out (ms)");
  const crossfade = field("crossfade", "Crossfade (ms)");
  const loop = field("loop", "Loop", "checkbox");
  const loopLength = field("loopLength", "Loop length", "text", true);
  const muted = field("muted", "Muted", "checkbox");
  const colour = field("colour", "Colour", "color");
  el.append(error);
  let shown: Region | null = null;

  // A refusal is said beside the fields, and the field shows the region's value again.
  const refuse = (label: string, text: string) => {
    setText(error, `${label}: ${text}`);
    error.hidden = false;
    refresh();
  };

  const commit = async (key: string) => {
    const r = shown;
    if (!r) return;
    error.hidden = true;
    const sig = signature();
    const n = (i: HTMLInputElement) => (i.value.trim() === "" ? NaN : Number(i.value));
    switch (key) {
      case "start":
      case "end":
      case "length":
      case "offset": {
        const read = key === "start" || key === "end" ? parsePosition : parseLength;
        const input = { start, end, length, offset }[key];
        const v = read(input.value, sig);
        if (!v.ok) return refuse({ start: "Start", end: "End", length: "Length", offset: "Offset" }[key], v.error);
        let s = r.startTicks;
        let e = r.endTicks;
        let o = r.offsetTicks;
        // A new start keeps the length, as moving a region does.
        if (key === "start") {
          e = v.ticks + (r.endTicks - r.startTicks);
          s = v.ticks;
        } else if (key === "end") e = v.ticks;
        else if (key === "length") e = r.startTicks + v.ticks;
        else o = v.ticks;
        if (!(e > s)) return refuse(key === "length" ? "Length" : "End", "the region must end after it starts.");
        return editor.applyMoves([{ region: r, trackId: r.trackId, startTicks: Math.round(s), endTicks: Math.round(e), offsetTicks: Math.round(o) }], false);
      }
      case "gain":
        return Number.isFinite(n(gain)) ? editor.setGain([r.id], n(gain)) : refuse("Gain", "write a number of decibels.");
      case "fadeIn":
      case "fadeOut": {
        if (!(n(fadeIn) >= 0 && n(fadeOut) >= 0)) return refuse("Fade", "write a number of milliseconds, 0 or more.");
        // A fade that is a crossfade's half changes the crossfade, both halves at once.
        const out = crossfadeLeadingOutOf(r, editor.regions.onTrack(r.trackId));
        if (key === "fadeIn" && r.crossfadeInMs > 0) return editor.setCrossfade(r, n(fadeIn));
        if (key === "fadeOut" && out) return editor.setCrossfade(out, n(fadeOut));
        return editor.setFades(r, n(fadeIn), n(fadeOut));
      }
      case "crossfade":
        return n(crossfade) >= 0 ? editor.setCrossfade(r, n(crossfade)) : refuse("Crossfade", "write a number of milliseconds, 0 or more.");
      case "loop":
        return editor.setLoop([r.id], loop.checked, r.loopLengthTicks);
      case "loopLength": {
        const v = parseLength(loopLength.value, sig);
        if (!v.ok) return refuse("Loop length", v.error);
        return editor.setLoop([r.id], loop.checked, Math.round(v.ticks));
      }
      case "muted":
        return editor.toggleMute([r.id]);
      case "colour":
        return editor.setColor([r.id], colour.value);
    }
  };
  // Escape leaves a field as the region has it: its blur commits nothing.
  let escaping = false;
  for (const [key, input] of Object.entries({ start, end, length, offset, gain, fadeIn, fadeOut, crossfade, loopLength, loop, muted, colour })) {
    input.addEventListener("change", () => {
      if (!escaping) void commit(key);
    });
    // Reached with Tab, a field's text is chosen whole: what is typed replaces it.
    if (input.type === "text" || input.type === "number") input.addEventListener("focus", () => input.select());
    // Enter commits, Escape drops what was typed; both hand the keyboard back.
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        input.blur();
        done();
      } else if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        escaping = true;
        input.blur();
        escaping = false;
        refresh();
        done();
      }
    });
  }

  const labelOf = (key: string, text: string) => {
    const label = rows.get(key)?.querySelector(".inspector-label");
    if (label) setText(label, text);
  };

  const refresh = () => {
    const sel = editor.selected();
    const next = sel.length === 1 ? sel[0] : null;
    if (next?.id !== shown?.id) error.hidden = true;
    shown = next;
    setHidden(el, !shown);
    if (!shown) return;
    const r = shown;
    const sig = signature();
    const midi = !!r.midiNotes;
    const name = typeof r.raw.name === "string" && r.raw.name ? r.raw.name : "";
    const kindName = midi ? "MIDI region" : "Audio region";
    setText(title, name || kindName);
    // Under a name the kind is said too; under the kind's own name only the detail.
    const notes = r.midiNotes?.length ?? 0;
    const missing = missingFileText(r);
    const detail = midi ? `${notes} note${notes === 1 ? "" : "s"}` : missing ? missing.charAt(0).toLowerCase() + missing.slice(1) : "";
    const kindText = name ? [kindName, detail].filter(Boolean).join(" · ") : detail.charAt(0).toUpperCase() + detail.slice(1);
    setText(kind, kindText);
    kind.hidden = !kindText;
    const put = (i: HTMLInputElement, v: string) => {
      if (document.activeElement !== i) i.value = v;
    };
    const set = (i: HTMLInputElement, v: number) => put(i, String(Math.round(v * 1000) / 1000));
    put(start, formatPosition(r.startTicks, sig));
    put(end, formatPosition(r.endTicks, sig));
    put(length, formatLength(r.endTicks - r.startTicks, sig));
    put(offset, formatLength(r.offsetTicks, sig));
    put(loopLength, formatLength(r.loopLengthTicks, sig));
    setText(times.get("start")!, formatMinutesSeconds(r.startMillis));
    setText(times.get("end")!, formatMinutesSeconds(r.endMillis));
    setText(times.get("length")!, formatMinutesSeconds(r.endMillis - r.startMillis));
    setText(times.get("offset")!, formatMinutesSeconds(r.offsetMillis));
    // The engine gives a loop length in ticks only when it was set so; its time follows the region's tempo.
    const msPerTick = r.endTicks > r.startTicks ? (r.endMillis - r.startMillis) / (r.endTicks - r.startTicks) : 0;
    setText(times.get("loopLength")!, formatMinutesSeconds(r.loopLengthMillis || r.loopLengthTicks * msPerTick));
    set(gain, r.clipGain);
    // A crossfade's halves are the fades they replace: the later region's
    // fade-in and the earlier one's fade-out, said to be the crossfade.
    const out = midi ? null : crossfadeLeadingOutOf(r, editor.regions.onTrack(r.trackId));
    set(fadeIn, r.crossfadeInMs > 0 ? r.crossfadeInMs : r.fadeInMs);
    set(fadeOut, out ? out.crossfadeInMs : r.fadeOutMs);
    set(crossfade, r.crossfadeInMs);
    labelOf("fadeIn", r.crossfadeInMs > 0 ? "Fade in (ms) · crossfade" : "Fade in (ms)");
    labelOf("fadeOut", out ? "Fade out (ms) · crossfade" : "Fade out (ms)");
    loop.checked = r.loopEnabled;
    muted.checked = r.muted;
    colour.value = "#" + (r.color ?? "3b82f6");
    // Gain, fades and crossfades belong to audio; a loop length to a looped region.
    for (const key of ["gain", "fadeIn", "fadeOut", "crossfade"]) rows.get(key)!.hidden = midi;
    rows.get("loopLength")!.hidden = !r.loopEnabled;
  };
  editor.subscribe(refresh);
  editor.regions.subscribe(refresh);
  return el;
}

export function createJobsList(editor: RegionEditor): HTMLElement {
  const el = h("aside", { class: "jobs-list", "data-testid": "jobs-list", hidden: true });
  editor.subscribe(() => {
    el.replaceChildren();
    for (const job of editor.jobs.values()) {
      const bar = h("progress", { max: 1, "data-testid": "job-progress" });
      bar.value = job.fraction;
      el.append(
        h("div", { class: "job", "data-testid": "job", "data-state": job.state },
          h("span", {}, job.label),
          bar,
          h("button", { type: "button", "data-testid": "job-cancel", disabled: job.cancelRequested === true, onclick: () => void editor.cancelJob(job.jobId) }, job.cancelRequested ? "Cancelling" : "Cancel")),
      );
    }
    el.hidden = editor.jobs.size === 0;
  });
  return el;
}
