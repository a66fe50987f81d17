// Recording on the main page: device settings and their banners, arming and
// inputs on the track headers, the record controls and live takes, the
// on-screen keyboard, the MIDI thru track and the MIDI editor window.
import "./recording.css";
import type { BridgeClient } from "../bridge/client";
import { createDeviceBanners } from "../devices/deviceBanners";
import { DeviceSettings } from "../devices/deviceSettings";
import { MidiEditorHost } from "../midiEditor/editorHost";
import { readTransport } from "../state/model";
import type { Store } from "../state/store";
import type { TimelineEditing } from "../timelineEditing";
import { h, isTyping } from "../ui/dom";
import { shortcutHandler } from "../shell/shortcuts";
import type { Timeline } from "../ui/timeline";
import { LiveTakes } from "./liveTakes";
import { OnScreenKeyboard } from "./onScreenKeyboard";
import { RecordControls } from "./recordControls";
import { TrackInputs } from "./trackInputs";

export interface RecordingDeps {
  bridge: BridgeClient;
  store: Store;
  editing: TimelineEditing;
  timeline: Timeline;
  app: HTMLElement;
  trackList: HTMLElement;
}

// The engine's notices about the session's audio input (its health).
const inputHealthCodes = new Set(["audio-no-input-device", "input-silent", "silent-take"]);

export function installRecording(deps: RecordingDeps): void {
  const { bridge, store, editing, timeline, app, trackList } = deps;
  const settings = new DeviceSettings(bridge, store);
  const banners = createDeviceBanners(bridge, () => void settings.show());
  const inputs = new TrackInputs(bridge, store, trackList);
  const live = new LiveTakes(editing.regions, timeline, editing.layer, store);
  live.onChange(() => timeline.requestDraw());
  bridge.on("transportState", (d) => {
    const t = readTransport(d);
    if (t) live.follow(t);
  });
  const placeCapture = async (path: string) => {
    const s = store.get();
    const tracks = s.tracks.filter((t) => t.type !== "master");
    const index = Math.max(0, tracks.findIndex((t) => t.id === s.selectedTrackId && t.type !== "midi" && !t.isBus));
    await editing.importer.importFiles([{ path, name: path.split("/").pop() || "capture.wav" }], index, Math.round(s.transport.position.ticks));
  };
  const record = new RecordControls(bridge, store, editing.regions, editing.editor, editing.history, live, placeCapture);
  editing.takeUnderWay.end = () => record.endTake();
  const keyboard = new OnScreenKeyboard(bridge);
  const midiEditor = new MidiEditorHost(bridge, store, editing.regions, editing.editor, editing.history);
  midiEditor.runKey = (k) => {
    const init: KeyboardEventInit = { bubbles: true, cancelable: true };
    for (const key of ["key", "code"] as const) if (typeof k[key] === "string") init[key] = k[key] as string;
    for (const key of ["ctrlKey", "shiftKey", "altKey", "metaKey"] as const) init[key] = k[key] === true;
    document.body.dispatchEvent(new KeyboardEvent(k.type === "keyup" ? "keyup" : "keydown", init));
  };

  document.querySelector(".transport .transport-group")?.after(record.el);
  const settingsButton = h("button", { class: "title-action", type: "button", "data-testid": "device-settings-open", title: "Audio and MIDI settings", onclick: () => settings.toggle() }, "Audio");
  settings.openers.push(settingsButton);
  const keyboardButton = h("button", { class: "title-action", type: "button", "data-testid": "keyboard-toggle", title: "On-screen keyboard (Ctrl+K)", onclick: () => keyboard.toggle() }, "On-screen keyboard");
  document.querySelector('[data-testid="close-session"]')?.after(settingsButton, keyboardButton);
  app.prepend(banners);
  app.append(settings.el, keyboard.el);

  // A silent take is said until it is dismissed or the next take starts: the
  // engine says it again after that one only when it is silent too.
  let wasRecording = false;
  store.subscribe((s) => {
    const recording = s.transport.isRecording;
    if (recording && !wasRecording) inputs.clearNotices("silent-take");
    wasRecording = recording;
  });

  // The selected instrument track hears live MIDI.
  let thru = "";
  store.subscribe((s) => {
    const t = s.tracks.find((x) => x.id === s.selectedTrackId);
    const want = t && t.type === "midi" ? t.id : thru && s.tracks.some((x) => x.id === thru) ? thru : "";
    if (want === thru) return;
    thru = want;
    bridge.call("midi.setThruTrack", { trackId: want }).catch(() => undefined);
  });

  bridge.on<Record<string, unknown>>("recordingWarning", (d) => {
    if (!d || typeof d !== "object") return;
    const id = typeof d.trackId === "number" || typeof d.trackId === "string" ? String(d.trackId) : "0";
    const text = [d.title, d.message].filter((x) => typeof x === "string" && x).join(": ");
    if (id !== "0" && text) inputs.showWarning(id, text);
    // The input's health is said at the tracks that want the input.
    const headline = typeof d.title === "string" ? d.title : "";
    if (id === "0" && text && typeof d.code === "string" && inputHealthCodes.has(d.code)) inputs.showInputNotice(d.code, headline, text);
    // A take that lost part of what was played is said in full, not only at its track.
    if (text && (d.code === "recording-audio-dropped" || d.code === "recording-midi-dropped")) store.notify("warning", text);
    // A take cut short by a full disk is said in words at its track too.
    if (id !== "0" && text && d.code === "recording-disk-full") inputs.showTrackNotice(id, d.code, headline, text);
  });
  bridge.on<Record<string, unknown>>("inputDevicesChanged", (d) => {
    if (!d || typeof d !== "object") return;
    const names = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
    const added = names(d.added);
    const removed = names(d.removed);
    const parts = [added.length ? `connected: ${added.join(", ")}` : "", removed.length ? `disconnected: ${removed.join(", ")}` : ""].filter(Boolean);
    if (parts.length) store.notify("warning", `MIDI inputs changed while ${d.activity === "recording" ? "recording" : "playing"} (${parts.join("; ")}).`);
    void inputs.loadDevices();
  });

  // Recording comes before the page's play/stop: Space stops a take.
  const keys = shortcutHandler("global", {
    onScreenKeyboard: () => keyboard.toggle(),
    openMidiEditor: () => {
      const s = store.get();
      const region = editing.editor.selected().find((r) => r.midiNotes);
      const trackId = region?.trackId ?? s.selectedTrackId;
      if (trackId) void midiEditor.open(trackId, region?.id);
    },
    captureMidi: () => void record.captureMidi(),
    record: () => void record.toggleRecord(),
  });
  document.addEventListener("keydown", (e) => {
    if (isTyping(e.target) || e.altKey) return;
    if (document.querySelector(".dialog:not([hidden])[role=dialog]:not(.device-settings)")) return;
    // While recording, Space (play or stop) stops the take.
    const stopsTake = (e.code === "Space" || e.key === " ") && !(e.ctrlKey || e.metaKey) && record.recording;
    if (stopsTake) {
      e.preventDefault();
      void record.toggleRecord();
    }
    if (stopsTake || keys(e)) e.stopImmediatePropagation();
  }, true);

  timeline.lanesCanvas.addEventListener("dblclick", (e) => {
    const rect = timeline.lanesCanvas.getBoundingClientRect();
    const r = editing.layer.regionAt(e.clientX - rect.left, e.clientY - rect.top);
    if (r && r.midiNotes && !r.id.startsWith("rec_")) void midiEditor.open(r.trackId, r.id);
  });

  // Read once the engine knows the page is there.
  let loaded = false;
  store.subscribe((s) => {
    if (!s.connected || loaded) return;
    loaded = true;
    void inputs.loadDevices();
    void midiEditor.restore();
  });
  (window as unknown as Record<string, unknown>).__tarnvelleRecording = { live, midiEditor, settings };
}
