// Regions, markers, import, undo, copy and paste and session files on the
// main page: builds the stores and views and connects them to the timeline,
// the engine's pushes and the keyboard.
import "./ui/editing.css";
import type { BridgeClient } from "./bridge/client";
import { describeError } from "./bridge/client";
import { History } from "./editing/history";
import { Importer, newClipId, readFileRefs } from "./editing/importer";
import { MarkerStore } from "./editing/markerStore";
import { RegionEditor } from "./editing/regionEditor";
import type { Region } from "./regions/regionModel";
import { loadPeaksHere } from "./regions/peaksReader";
import { RegionStore } from "./regions/regionStore";
import { clipPath, resourceUrl, WaveformSource, type ClipInfo } from "./regions/waveforms";
import type { Session } from "./session/session";
import { SessionFiles } from "./session/sessionFiles";
import type { Store } from "./state/store";
import { barTicks, ticksPerBeat, type Track } from "./state/model";
import { createFileBrowser } from "./ui/fileBrowser";
import { afterNextFrame, h, isTyping } from "./ui/dom";
import { shortcutKeys } from "./shell/shortcuts";
import { titleMenu } from "./shell/titleMenu";
import { saveAsDialog } from "./session/saveAsDialog";
import type { PlayheadClock } from "./ui/playhead";
import { RegionInteraction } from "./ui/regionInteraction";
import { RegionLayer } from "./ui/regionLayer";
import { closeFloating, createInspector, createJobsList, openLaneMenu, openMarkerMenu, openRegionMenu } from "./ui/regionPanels";
import type { Timeline } from "./ui/timeline";
import { shortcutHandler } from "./shell/shortcuts";
import { focusFirstEntry, placeInWindow, wireMenuKeys } from "./ui/floatingMenus";
import { closeTitlePanel, openTitlePanel } from "./shell/titleMenu";
import { gridStep } from "./editing/snap";

export interface TimelineEditing {
  files: SessionFiles;
  // Unsaved changes: save them, drop them, or stay (false). A take under way
  // is ended as a take first, so that it counts among them.
  leaveAllowed(): Promise<boolean>;
  // Ends a take under way as a take (recording sets it); null when none records.
  takeUnderWay: { end(): Promise<void> | null };
  // What is kept of changes the user chose not to save: dropped, and kept
  // again when the session stays open after all (the page sets both).
  discard: { changes(): Promise<void>; undone(): void };
  save(): Promise<boolean>;
  // Grid snapping as the user set it (G), shared with the automation lanes.
  snap: { enabled: boolean };
  // After start-up opened the kept copy of a session: says so when it differs
  // from the session's file and offers both.
  afterBoot(keptCopyOpened: boolean): Promise<void>;
  startupPath(launchId: string): Promise<string>;
  openStartup(path: string): Promise<boolean>;
  // For the views that show takes and edit MIDI on the same lists and undo history.
  regions: RegionStore;
  history: History;
  editor: RegionEditor;
  layer: RegionLayer;
  importer: Importer;
  regionTools: RegionTools;
  importAtPlayhead(refs: { path: string; name: string }[]): Promise<number>;
}

// What tools working on regions from outside the timeline build on: the
// region views, undo, the clip files and extra entries of the region menu.
export interface RegionTools {
  regions: RegionStore;
  markers: MarkerStore;
  editor: RegionEditor;
  history: History;
  waveBox(r: Region): { x: number; y: number; w: number; h: number } | null;
  clipPathOf(clipId: string): string;
  // The clip's file after reading the pool again, for a clip the page does
  // not know yet (a region just made names it before the pool's next read).
  clipPathAfterRead(clipId: string): Promise<string>;
  menuExtras: ((r: Region, menu: HTMLElement) => void)[];
}

const startupOpenedKey = "tarnvelle.startupOpened";

// The first choice is the default: drawn so and focused, so Enter takes it;
// Escape takes "cancel" where it is offered.
function choose(title: string, text: string, choices: [string, string][]): Promise<string | null> {
  return new Promise((resolve) => {
    closeFloating();
    const el = h("div", { class: "dialog floating-menu", role: "dialog", "aria-modal": "true", "aria-label": title, "data-testid": "choice-dialog" }, h("h3", {}, title), h("p", {}, text));
    const buttons = h("div", { class: "dialog-buttons" });
    const answer = (value: string) => {
      el.remove();
      resolve(value === "cancel" ? null : value);
    };
    for (const [i, [value, label]] of choices.entries())
      buttons.append(h("button", { class: i === 0 ? "btn primary" : "btn", type: "button", "data-testid": "choice-" + value, onclick: () => answer(value) }, label));
    el.append(buttons);
    el.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && choices.some(([value]) => value === "cancel")) {
        e.stopPropagation();
        answer("cancel");
      }
    });
    document.body.append(el);
    buttons.querySelector<HTMLButtonElement>("button")?.focus();
  });
}

// `seek` moves the play head and takes the engine's answer, so that the next
// gesture (the next marker, say) starts from the place just reached.
export function installTimelineEditing(deps: { bridge: BridgeClient; store: Store; timeline: Timeline; clock: PlayheadClock; session: Session; app: HTMLElement; seek: (ticks: number) => Promise<void> }): TimelineEditing {
  const { bridge, store, timeline, clock, session, app } = deps;
  const regions = new RegionStore(bridge);
  const markers = new MarkerStore(bridge);
  const waveforms = new WaveformSource(bridge);
  const history = new History(bridge, store, regions, markers);
  const editor = new RegionEditor(bridge, store, regions, markers, history);
  const importer = new Importer(bridge, store, waveforms, history, () => regions.all());
  const files = new SessionFiles(bridge, store, session, regions, markers);
  editor.playheadTicks = () => Math.round(clock.now().ticks);
  editor.clipPathOf = (clipId) => {
    const clip = files.knownClips().find((c) => c.id === clipId);
    return clip ? clipPath(clip) : "";
  };
  // Regions copied in another session name clips this pool does not hold: their files are imported first.
  const importPastedClips = async (raws: Record<string, unknown>[]): Promise<Map<string, string>> => {
    const known = new Set((await files.refreshClips()).map((c) => c.id));
    const mapped = new Map<string, string>();
    for (const raw of raws) {
      const id = typeof raw.clipId === "string" ? raw.clipId : "";
      const path = typeof raw.clipPath === "string" ? raw.clipPath : "";
      if (!id || known.has(id) || mapped.has(id) || !path.startsWith("/")) continue;
      const clipId = newClipId();
      const r = await bridge.call<{ success?: boolean }>("clips.import", { filePath: path, clipId });
      if (r && r.success === true) mapped.set(id, clipId);
    }
    if (mapped.size) void waveforms.generateAll();
    return mapped;
  };

  // Asked for on every region drawn and every pointer move: filtered once per track list.
  let userTrackCache: { all: Track[]; user: Track[] } | null = null;
  const userTracks = () => {
    const all = store.get().tracks;
    if (userTrackCache?.all !== all) userTrackCache = { all, user: all.filter((t) => t.type !== "master") };
    return userTrackCache.user;
  };
  const menuExtras: RegionTools["menuExtras"] = [];
  let interaction: RegionInteraction | null = null;
  const layer = new RegionLayer(timeline, userTracks, () => regions.all(), waveforms, () => ({
    selected: editor.selection,
    progress: editor.jobProgressByRegion(),
    ghost: interaction?.ghost ?? [],
  }));
  interaction = new RegionInteraction(timeline, layer, editor, store, clock, userTracks);
  const ix = interaction;
  timeline.laneLayers.push((c, w, hgt) => {
    layer.draw(c, w, hgt);
    ix.drawMarkerLines(c, hgt);
  });
  timeline.rulerLayers.push((c, w) => ix.drawMarkers(c, w));
  timeline.rulerSnap = (ticks, free) => ix.snapped(ticks, free, []);
  ix.onSeek = (ticks) => void deps.seek(ticks);
  ix.onContextMenu = (r, x, y) => {
    openRegionMenu(editor, r, x, y, () => clock.now().ticks, editCommands);
    if (r.audioMissing) {
      const menu = document.querySelector('[data-testid="context-menu"]');
      menu?.prepend(h("button", { type: "button", "data-testid": "menu-locate", onclick: async () => {
        closeFloating();
        const reply = await bridge.call<{ files?: unknown }>("fs.chooseAudioFiles", { startPath: "" }).catch(() => null);
        const chosen = readFileRefs(reply?.files)[0];
        if (chosen) await files.locate(r, chosen.path).catch((e) => store.notify("error", "Locating the file: " + describeError(e)));
      } }, "Locate…"));
    }
    const menu = document.querySelector<HTMLElement>('[data-testid="context-menu"]');
    if (menu) {
      for (const extra of menuExtras) extra(r, menu);
      placeInWindow(menu, x, y);
    }
  };
  ix.onMarkerMenu = (m, x, y) => openMarkerMenu(editor, m, x, y);
  // Instrument lanes: a double-click or the lane's menu makes an empty MIDI region of one bar.
  ix.onLaneDraw = (track, ticks, length) => void editor.createMidiRegion(track.id, ticks, length);
  ix.onLaneDoubleClick = (track, ticks) => {
    if (track.type === "midi") void editor.createMidiRegion(track.id, ticks);
  };
  ix.onLaneMenu = (track, ticks, x, y) => {
    if (track.type === "midi") openLaneMenu(editor, track.id, ticks, x, y);
  };

  const redraw = () => timeline.requestDraw();
  regions.subscribe(redraw);
  markers.subscribe(redraw);
  editor.subscribe(redraw);
  waveforms.onChange = redraw;
  history.subscribe(() => files.markDirty());
  // After an opening, the first list decides whether the pool needs peaks:
  // an audio region without a peaks file in this user's cache (a session
  // made on another machine) has them made, whether or not the page knows
  // its clip already.
  let checkPeaks = false;
  let refreshingClips = false;
  const lacksPeaks = () => regions.all().some((r) => r.clipId && !r.midiNotes && !r.peaksFile && !r.audioMissing);
  // The pool's ids, made again only when the pool changes (not on every push).
  let knownClipIds: { clips: ClipInfo[]; ids: Set<string> } | null = null;
  const regionsChanged = () => {
    const all = regions.all();
    const needPeaks = checkPeaks && all.length > 0;
    if (needPeaks) checkPeaks = false;
    // The pool view and the sidecar check need the clips the regions use.
    const clips = files.knownClips();
    if (knownClipIds?.clips !== clips) knownClipIds = { clips, ids: new Set(clips.map((c) => c.id)) };
    const known = knownClipIds.ids;
    if (!refreshingClips && all.some((r) => r.clipId && !known.has(r.clipId))) {
      refreshingClips = true;
      // Asked for once the frame showing the list is out: that frame does not
      // need the pool, and a sidecar guess waits for the answer.
      waveforms.clipsRefreshing(
        afterNextFrame(() => files.refreshClips()).then((c) => {
          refreshingClips = false;
          waveforms.setClips(c);
          if (needPeaks && lacksPeaks()) void waveforms.generateAll();
        }),
      );
    } else if (needPeaks && lacksPeaks()) void waveforms.generateAll();
  };
  regions.subscribe(regionsChanged);
  files.subscribe(() => {
    waveforms.setClips(files.knownClips());
    saveButton.classList.toggle("dirty", files.dirty);
    fileButton.classList.toggle("dirty", files.dirty);
  });
  files.viewState = () => ({ pixelsPerBeat: timeline.pixelsPerBeat, scrollTicks: timeline.scrollTicks, snap: ix.snap.enabled, triplets: ix.snap.triplets });
  files.restoreView = (v) => {
    if (Number(v.pixelsPerBeat) > 0) timeline.pixelsPerBeat = Math.max(4, Math.min(400, Number(v.pixelsPerBeat)));
    if (Number(v.scrollTicks) >= 0) timeline.scrollTicks = Number(v.scrollTicks);
    if (typeof v.snap === "boolean") ix.snap.enabled = v.snap;
    if (typeof v.triplets === "boolean") ix.snap.triplets = v.triplets;
    ix.showGrid();
    timeline.requestDraw();
  };
  files.afterOpen = (doc) => {
    history.clear();
    editor.select([]);
    checkPeaks = Array.isArray(doc.regions) && doc.regions.length > 0;
    // The engine's lists of the opening may all have come already.
    if (checkPeaks) regionsChanged();
  };

  // ---------------------------------------------------------------- session files
  const askName = (suggestedFolder: string, withMedia = false) => {
    closeFloating();
    return saveAsDialog(bridge, String(session.document().name ?? "Untitled session"), suggestedFolder, withMedia);
  };
  // Unsaved changes: save, drop them, or stay.
  const takeUnderWay: TimelineEditing["takeUnderWay"] = { end: () => null };
  const discard: TimelineEditing["discard"] = { changes: async () => undefined, undone: () => undefined };
  const leaveAllowed = async (): Promise<boolean> => {
    await takeUnderWay.end();
    if (!files.dirty) return true;
    const answer = await choose("Unsaved changes", `Save the changes to "${session.document().name}" first?`, [["save", "Save"], ["discard", "Don't save"], ["cancel", "Cancel"]]);
    if (answer === "save") return files.save(false, askName);
    if (answer !== "discard") return false;
    await discard.changes();
    return true;
  };
  const openChosen = async (path: string) => {
    const dirty = files.dirty;
    if (!(await leaveAllowed())) return;
    // A file that cannot be opened leaves the session open, kept again.
    if (!(await files.openPath(path)) && dirty && files.dirty) discard.undone();
  };
  const item = (testId: string, label: string, title: string, run: (e: MouseEvent) => void, shortcut?: string) =>
    h("button", { type: "button", role: "menuitem", "data-testid": testId, title, "aria-keyshortcuts": shortcut ? shortcutKeys(shortcut).replace("Ctrl", "Control") : undefined, onclick: (e: Event) => {
      closeFileMenu();
      run(e as MouseEvent);
    } }, h("span", { class: "menu-label" }, label), ...(shortcut ? [h("span", { class: "menu-keys", "data-testid": "menu-keys" }, shortcutKeys(shortcut))] : []));
  const saveButton = item("save-session", "Save", "Save the session", () => void files.save(false, askName), "save");
  // The session's file commands live in one menu, so the title bar stays free to drag.
  const fileMenu = h(
    "div",
    { class: "file-menu-panel", role: "menu", "data-testid": "file-menu-panel", hidden: true },
    item("open-session", "Open…", "Open a session file", () => void chooseProject(), "open"),
    item("open-recent", "Open recent…", "Open a recent session", (e) => void openRecent(e)),
    saveButton,
    item("save-session-as", "Save as…", "Save the session under a new name, in a folder of its own (its audio files stay where they are)", () => void files.save(true, askName), "saveAs"),
    item("save-session-media", "Save with media", "Save, and copy the audio files it uses into the session's folder, so that the folder can be moved or backed up alone", () => void files.save(false, askName, true)),
    item("reveal-session", "Show in file manager", "Show the session file in the file manager", () => {
      if (files.path) void bridge.call("fs.revealInFinder", { path: files.path }).catch(() => undefined);
      else store.notify("info", "The session has not been saved to a file yet.");
    }),
    item("import-audio", "Import audio…", "Import audio files", () => void importer.chooseAndImport("audio"), "importAudio"),
    item("import-midi", "Import MIDI…", "Import MIDI files", () => void importer.chooseAndImport("midi")),
  );
  const fileButton = h("button", { class: "title-action", type: "button", "data-testid": "file-menu", title: "Session files and import", "aria-haspopup": "menu", onclick: (e: Event) => {
    if (!fileMenu.hidden) return closeFileMenu();
    openTitlePanel(fileButton, fileMenu, (e as MouseEvent).detail === 0);
  } }, "File");
  const closeFileMenu = () => closeTitlePanel(fileButton, fileMenu);
  wireMenuKeys(fileMenu, () => {
    closeFileMenu();
    fileButton.focus();
  });
  // The edit commands: the Edit menu, the region menu and the shortcuts run these same functions.
  const editCommands = {
    undo: () => void history.undo(),
    redo: () => void history.redo(),
    cut: () => void editor.copy(true),
    copy: () => void editor.copy(false),
    paste: () => void editor.paste(importPastedClips),
    duplicate: () => void editor.duplicate(),
    deleteSelected: () => void editor.deleteSelected(),
    selectAll: () => editor.selectAll(),
  };
  const hasSelection = () => editor.selection.size > 0;
  const editMenu = titleMenu("edit-menu", "Edit", "Undo, the clipboard and the selection", [
    { testId: "edit-undo", label: "Undo", title: "Undo the last edit", run: editCommands.undo, shortcut: "undo", enabled: () => history.canUndo() },
    { testId: "edit-redo", label: "Redo", title: "Redo the edit undone last", run: editCommands.redo, shortcut: "redo", enabled: () => history.canRedo() },
    { testId: "edit-cut", label: "Cut", title: "Cut the selected regions", run: editCommands.cut, shortcut: "cut", enabled: hasSelection },
    { testId: "edit-copy", label: "Copy", title: "Copy the selected regions", run: editCommands.copy, shortcut: "copy", enabled: hasSelection },
    { testId: "edit-paste", label: "Paste", title: "Paste at the play head", run: editCommands.paste, shortcut: "paste" },
    { testId: "edit-duplicate", label: "Duplicate", title: "Duplicate the selected regions after themselves", run: editCommands.duplicate, shortcut: "duplicate", enabled: hasSelection },
    { testId: "edit-delete", label: "Delete", title: "Delete the selected regions", run: editCommands.deleteSelected, shortcut: "deleteSelected", enabled: hasSelection },
    { testId: "edit-select-all", label: "Select all", title: "Select every region", run: editCommands.selectAll, shortcut: "selectAll" },
  ]);
  const fileButtons = h("span", { class: "session-files" }, fileButton, editMenu.button);
  document.addEventListener("pointerdown", (e) => {
    if (!fileMenu.hidden && !fileMenu.contains(e.target as Node) && e.target !== fileButton) closeFileMenu();
  }, true);
  document.body.append(fileMenu);
  const chooseProject = async () => {
    const dir = await bridge.call<{ path?: string }>("fs.getSessionsDir").catch(() => null);
    await bridge.call("fs.chooseProjectFile", { startPath: dir?.path ?? "" }).catch((e) => store.notify("error", "Opening: " + describeError(e)));
  };
  const openRecent = async (e: MouseEvent) => {
    const list = await files.recent();
    closeFloating();
    const menu = h("div", { class: "floating-menu", role: "menu", "data-testid": "recent-menu" });
    if (!list.length) menu.append(h("span", { class: "menu-empty" }, "No saved sessions yet."));
    for (const r of list.slice(0, 12))
      menu.append(h("button", { type: "button", role: "menuitem", "data-testid": "recent-item", title: r.projectPath, onclick: () => {
        closeFloating();
        void openChosen(r.projectPath);
      } }, r.name || r.projectPath));
    document.body.append(menu);
    placeInWindow(menu, e.clientX, e.clientY + 8, e.clientX, e.clientY);
    wireMenuKeys(menu, closeFloating);
    if (e.detail === 0) focusFirstEntry(menu);
  };
  bridge.on<Record<string, unknown>>("projectPathChosen", (d) => {
    if (d && typeof d.path === "string" && d.path) void openChosen(d.path);
  });
  bridge.on<Record<string, unknown>>("openProjectRequested", (d) => {
    if (d && typeof d.path === "string" && d.path) void openChosen(d.path);
  });
  document.querySelector('[data-testid="new-session"]')?.after(fileButtons);
  // The grid switches sit with the transport's switches (loop, click).
  const switches = document.querySelectorAll(".transport .transport-group");
  switches[switches.length - 1]?.after(ix.gridControl);
  ix.gridControl.after(ix.toolControl);

  // ---------------------------------------------------------------- drops
  bridge.on<Record<string, unknown>>("nativeAudioFilesDropped", (d) => {
    if (!d || typeof d !== "object") return;
    const dropped = readFileRefs(d.files);
    if (!dropped.length) return;
    const target = ix.dropTarget(Number(d.clientX), Number(d.clientY));
    const s = store.get();
    const trackIndex = target ? target.trackIndex : Math.max(0, userTracks().findIndex((t) => t.id === s.selectedTrackId));
    const ticks = target ? target.ticks : Math.round(clock.now().ticks);
    void importer.importFiles(dropped, trackIndex, ticks);
  });

  // ---------------------------------------------------------------- panels
  const browser = createFileBrowser(bridge, store, (refs, clientX, clientY) => {
    const target = ix.dropTarget(clientX, clientY);
    if (target) void importer.importFiles(refs, target.trackIndex, target.ticks);
  }, () => files.refreshClips(), () => regions.all(), () => history.clipIdsHeld());
  app.append(createInspector(editor, () => store.get().transport.timeSignature, () => timeline.lanesCanvas.focus()), createJobsList(editor), browser);

  // ---------------------------------------------------------------- keyboard
  const zoom = (factor: number) => {
    timeline.pixelsPerBeat = Math.max(4, Math.min(400, timeline.pixelsPerBeat * factor));
    timeline.requestDraw();
  };
  const fit = (fromTicks: number, toTicks: number) => {
    const width = timeline.lanesCanvas.clientWidth || 800;
    const span = Math.max(ticksPerBeat, toTicks - fromTicks);
    timeline.pixelsPerBeat = Math.max(4, Math.min(400, ((width * 0.9) / span) * ticksPerBeat));
    timeline.scrollTicks = Math.max(0, fromTicks - span * 0.05);
    timeline.requestDraw();
  };
  const jumpMarker = (direction: 1 | -1) => {
    const now = clock.now().ticks;
    const list = markers.byPosition();
    const m = direction > 0 ? list.find((x) => x.ticks > now + 1) : list.reverse().find((x) => x.ticks < now - 1);
    if (m) void deps.seek(m.ticks);
  };
  const inDialog = () => {
    const s = store.get();
    // Only a dialog on screen counts: some stay in the page, hidden with their backdrop.
    const shown = Array.from(document.querySelectorAll<HTMLElement>(".dialog, [role=dialog]")).some((d) => d.getClientRects().length > 0);
    return s.quitAsked || s.confirmNewSession || !!s.shutdown || !!s.hydration || shown;
  };
  const fitRegions = (list: { startTicks: number; endTicks: number }[]) => {
    if (list.length) fit(Math.min(...list.map((r) => r.startTicks)), Math.max(...list.map((r) => r.endTicks)));
  };
  // ---------------------------------------------------------------- the arrangement by keys
  // The lanes take the keyboard (Tab reaches them, a click gives it to them):
  // the play head moves by bars and beats, the selection goes from region to
  // region and track to track, regions move a grid step at a time, and the
  // selected region's menu and inspector open where it is.
  const lanes = timeline.lanesCanvas;
  lanes.tabIndex = 0;
  lanes.setAttribute("aria-label", "Arrangement: Left and Right move the play head a bar (with Shift a beat), Up and Down choose the track, Ctrl+Left and Ctrl+Right the region, Ctrl+Shift+Left and Ctrl+Shift+Right move it, the Menu key opens its menu and Enter its fields");
  const signature = () => store.get().transport.timeSignature;
  // Scrolls so that the stretch from `from` to `to` is in view.
  const reveal = (from: number, to: number) => {
    const span = ((lanes.clientWidth || 800) / timeline.pixelsPerBeat) * ticksPerBeat;
    if (from >= timeline.scrollTicks && to <= timeline.scrollTicks + span * 0.95) return;
    timeline.scrollTicks = Math.max(0, from - span * 0.2);
    timeline.requestDraw();
  };
  // To the bar or beat line before or after the play head (from a line, the next one).
  const stepPlayhead = (step: number, direction: 1 | -1) => {
    const at = clock.now().ticks / step;
    const ticks = Math.max(0, Math.round((direction > 0 ? Math.floor(at + 1e-6) + 1 : Math.ceil(at - 1e-6) - 1) * step));
    reveal(ticks, ticks);
    void deps.seek(ticks);
  };
  const beatTicks = () => (ticksPerBeat * 4) / signature().denominator;
  const selectedTrackIndex = () => userTracks().findIndex((t) => t.id === store.get().selectedTrackId);
  const selectTrack = (direction: 1 | -1) => {
    const list = userTracks();
    if (!list.length) return;
    const at = selectedTrackIndex();
    const next = list[at < 0 ? 0 : Math.max(0, Math.min(list.length - 1, at + direction))];
    if (editor.selection.size) editor.select([]);
    store.update({ selectedTrackId: next.id });
  };
  // The next or previous region of the selected region's track (of the
  // selected track when none is selected: the one at or after the play head,
  // or before it).
  const selectRegion = (direction: 1 | -1) => {
    const chosen = editor.selected().sort((a, b) => a.startTicks - b.startTicks);
    const from = direction > 0 ? chosen[chosen.length - 1] : chosen[0];
    const trackId = from?.trackId ?? store.get().selectedTrackId ?? userTracks()[0]?.id;
    const onTrack = trackId ? regions.onTrack(trackId).slice().sort((a, b) => a.startTicks - b.startTicks || a.id.localeCompare(b.id)) : [];
    if (!onTrack.length) {
      store.notify("info", "This track has no regions.");
      return;
    }
    let next: Region;
    if (from) {
      const at = onTrack.findIndex((r) => r.id === from.id);
      next = onTrack[Math.max(0, Math.min(onTrack.length - 1, at + direction))];
    } else {
      const now = clock.now().ticks;
      next = direction > 0 ? (onTrack.find((r) => r.endTicks > now) ?? onTrack[onTrack.length - 1]) : ([...onTrack].reverse().find((r) => r.startTicks < now) ?? onTrack[0]);
    }
    editor.select([next.id]);
    reveal(next.startTicks, next.endTicks);
  };
  // One step of the grid as it is drawn now; never before the start.
  const nudge = (direction: 1 | -1) => {
    const chosen = editor.selected();
    if (!chosen.length) {
      store.notify("info", "Select a region first: Ctrl+Left and Ctrl+Right choose one.");
      return;
    }
    const step = gridStep(timeline.pixelsPerBeat, signature(), ix.snap.triplets);
    const delta = direction > 0 ? step : -Math.min(step, ...chosen.map((r) => r.startTicks));
    if (delta === 0) return;
    void editor.applyMoves(chosen.map((r) => ({ region: r, trackId: r.trackId, startTicks: r.startTicks + delta, endTicks: r.endTicks + delta })), false);
  };
  // The selected region's menu at the region, else an instrument lane's at the play head.
  const menuByKey = () => {
    const rect = lanes.getBoundingClientRect();
    const chosen = editor.selected();
    if (chosen.length) {
      const r = chosen[0];
      reveal(r.startTicks, r.endTicks);
      const box = layer.waveBox(r);
      const x = rect.left + (box ? Math.max(0, box.x) + Math.min(24, box.w / 2) : Math.max(0, timeline.ticksToX(r.startTicks)));
      const y = rect.top + (box ? Math.max(0, box.y) + Math.min(20, box.h / 2) : 0);
      ix.onContextMenu(r, x, y);
    } else {
      const at = selectedTrackIndex();
      const track = userTracks()[at];
      if (track?.type !== "midi") {
        store.notify("info", "Select a region first: its menu opens at it.");
        return;
      }
      const ticks = Math.round(clock.now().ticks);
      reveal(ticks, ticks);
      openLaneMenu(editor, track.id, ticks, rect.left + Math.max(0, timeline.ticksToX(ticks)), rect.top + timeline.rows.rowTop(at) - timeline.scrollTopPx + 20);
    }
    const menu = document.querySelector<HTMLElement>('[data-testid="context-menu"]');
    if (menu) focusFirstEntry(menu);
  };
  const inspect = () => {
    const chosen = editor.selected();
    if (chosen.length !== 1) {
      store.notify("info", chosen.length ? "The inspector shows one region: select only one." : "Select a region first: Ctrl+Left and Ctrl+Right choose one.");
      return;
    }
    const inspector = document.querySelector<HTMLElement>('[data-testid="region-inspector"]');
    const first = inspector ? [...inspector.querySelectorAll<HTMLInputElement>("input")].find((i) => i.getClientRects().length > 0) : undefined;
    first?.focus();
  };

  const editingKeys = shortcutHandler("editing", {
    playheadBarBack: () => stepPlayhead(barTicks(signature()), -1),
    playheadBarForward: () => stepPlayhead(barTicks(signature()), 1),
    playheadBeatBack: () => stepPlayhead(beatTicks(), -1),
    playheadBeatForward: () => stepPlayhead(beatTicks(), 1),
    trackAbove: () => selectTrack(-1),
    trackBelow: () => selectTrack(1),
    previousRegion: () => selectRegion(-1),
    nextRegion: () => selectRegion(1),
    nudgeEarlier: () => nudge(-1),
    nudgeLater: () => nudge(1),
    regionMenu: menuByKey,
    inspectRegion: inspect,
    ...editCommands,
    save: () => void files.save(false, askName),
    saveAs: () => void files.save(true, askName),
    open: () => void chooseProject(),
    newSession: () => store.update({ confirmNewSession: true }),
    importAudio: () => void importer.chooseAndImport("audio"),
    split: () => void editor.split(clock.now().ticks),
    addMarker: () => void editor.addMarker(clock.now().ticks),
    previousMarker: () => jumpMarker(-1),
    nextMarker: () => jumpMarker(1),
    zoomIn: () => zoom(1.25),
    zoomOut: () => zoom(1 / 1.25),
    fitAll: () => fitRegions(regions.all()),
    fitSelection: () => fitRegions(editor.selected()),
    newMidiRegion: () => {
      const s = store.get();
      if (s.selectedTrackId) void editor.createMidiRegion(s.selectedTrackId, ix.snapped(clock.now().ticks, false, []));
      else store.notify("info", "Select an instrument track first.");
    },
    toggleSnap: () => {
      ix.snap.enabled = !ix.snap.enabled;
      ix.showGrid();
      store.notify("info", ix.snap.enabled ? "Snapping on." : "Snapping off.");
    },
  });
  document.addEventListener("keydown", (e) => {
    if (isTyping(e.target) || inDialog()) return;
    editingKeys(e);
  });

  // For tests and diagnostics: where things are drawn.
  (window as unknown as Record<string, unknown>).__tarnvelleRegions = {
    waveBox: (id: string) => {
      const r = regions.get(id);
      return r ? layer.waveBox(r) : null;
    },
    regions: () => regions.all().map((r) => ({ ...r, raw: undefined })),
    sequence: () => regions.sequence(),
    markers: () => markers.all(),
    peaksBytes: () => waveforms.cache.bytes(),
    peaksReadIn: () => waveforms.reader.where(),
    readPeaks: (path: string, onPage: boolean) => {
      const url = resourceUrl("tarnvelle/localjson/", path);
      return onPage ? loadPeaksHere(url) : waveforms.reader.load(url);
    },
    selection: () => [...editor.selection],
    select: (ids: string[]) => editor.select(ids),
    snap: ix.snap,
    canUndo: () => history.canUndo(),
    canRedo: () => history.canRedo(),
    nextUndoLabel: () => history.nextUndoLabel(),
    sessionPath: () => files.path,
    savedPath: () => files.savedPath,
  };

  return {
    files,
    snap: ix.snap,
    regions,
    history,
    editor,
    layer,
    importer,
    regionTools: { regions, markers, editor, history, waveBox: (r) => layer.waveBox(r), clipPathOf: (id) => editor.clipPathOf(id), clipPathAfterRead: async (id) => {
      await files.refreshClips();
      return editor.clipPathOf(id);
    }, menuExtras },
    // Files fetched by other parts of the page go where chosen files would.
    importAtPlayhead(refs: { path: string; name: string }[]): Promise<number> {
      const s = store.get();
      const trackIndex = Math.max(0, userTracks().findIndex((t) => t.id === s.selectedTrackId));
      return importer.importFiles(refs, trackIndex, Math.round(clock.now().ticks));
    },
    leaveAllowed,
    takeUnderWay,
    discard,
    save: () => files.save(false, askName),
    async afterBoot(keptCopyOpened: boolean) {
      // The start-up session was opened in place of the kept one (openStartup).
      if (!keptCopyOpened || !files.path) return;
      const same = await files.sameAsFile(session.document(), files.path);
      if (same !== false) return;
      files.markDirty();
      const name = session.document().name;
      const path = files.path;
      // Asked without holding up the start: the page works meanwhile.
      void choose(
        "Recovered changes",
        `"${name}" was reopened with changes that are not in its file (${path.split("/").pop()}). Keep working on the recovered changes, or open the file as it was last saved?`,
        [["recovered", "Keep the recovered changes"], ["file", "Open the saved file"]],
      ).then((answer) => {
        if (answer === "file" && files.path === path) void files.openPath(path);
      });
    },
    // The session given at start-up, once per launch: a reloaded page keeps
    // what the user has done since instead of opening the file again.
    async startupPath(launchId: string) {
      const r = await bridge.call<{ path?: string }>("app.getStartupProjectPath").catch(() => null);
      const path = r && typeof r.path === "string" ? r.path : "";
      if (!path) return "";
      const mark = `${launchId}\n${path}`;
      try {
        if (launchId && sessionStorage.getItem(startupOpenedKey) === mark) return "";
        sessionStorage.setItem(startupOpenedKey, mark);
      } catch {
        // No session storage: the path is opened as given.
      }
      return path;
    },
    openStartup: (path: string) => files.openPath(path),
  };
}
