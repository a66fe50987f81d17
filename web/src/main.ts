// The main window page: builds the interface, links it to the engine, opens
// the session and keeps the view in step with what the engine pushes.
import "./styles.css";
import { Actions } from "./actions";
import { BridgeClient, type Transport } from "./bridge/client";
import { MeterBank } from "./bridge/meters";
import { readMeterFrame, readSendList, readTrackList, readTransport } from "./state/model";
import { Store, type AppState } from "./state/store";
import { Session } from "./session/session";
import type { SessionDocument } from "./session/document";
import { h, isTyping, setHidden } from "./ui/dom";
import { createMixer } from "./ui/mixer";
import { createHydrationLayer, createNewSessionDialog, createNotices, createQuitDialog, createShutdownLayer, createStatusBar, type UnsavedWork } from "./ui/overlays";
import { PlayheadClock } from "./ui/playhead";
import { createResizeEdges, createTitleBar, setSessionName } from "./ui/titleBar";
import { Timeline } from "./ui/timeline";
import { createTrackHeaders } from "./ui/trackHeaders";
import { createTransportBar } from "./ui/transportBar";
import { MixActions } from "./mix/mixActions";
import { createPicker, Shell } from "./shell/shell";
import { wireRulerSelection } from "./ui/rulerSelection";
import { installTimelineEditing } from "./timelineEditing";
import { installRecording } from "./recording/installRecording";
import { installAnalysis } from "./analysis/installAnalysis";
import { shortcutHandler } from "./shell/shortcuts";
import { viewMenu } from "./shell/viewMenu";
import { installServices } from "./services/installServices";
import { installPlugins } from "./plugins/installPlugins";
import { installAutomation } from "./automation/installAutomation";
import { installAutomationWriting } from "./automation/automationWriter";
import { installAutomationWindow } from "./automation/automationWindowLink";
import { changesSession, type SessionFiles } from "./session/sessionFiles";
import { keptCopyWithEngineRegions } from "./session/engineHeldRegions";
import { KeptCopy } from "./session/keptCopy";
import { confirmTrackDelete } from "./ui/trackDelete";
import { installFocusOrder } from "./shell/focusOrder";

const storedDocumentKey = "tarnvelle.session.v1";
// "1" while the kept document holds changes its session's file does not.
const unsavedKey = storedDocumentKey + ".unsaved";
// The file the next start opens when no copy is kept: that of a session
// whose copy could not be written, or whose changes were discarded.
const unkeptFileKey = storedDocumentKey + ".unkeptFile";

// What changed from the document last kept: nothing, only the view (scroll,
// zoom), or more. Entries that kept their identity are unchanged; the page's
// lists keep theirs while unchanged, so only the small entries rebuilt on
// every update are compared by their text.
const listEntries = new Set(["regions", "clips", "markers"]);
function documentChange(doc: unknown, kept: unknown): "none" | "view" | "more" {
  if (kept === null) return "more";
  const a = doc as Record<string, unknown>;
  const b = kept as Record<string, unknown>;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return "more";
  let view = false;
  for (const k of keys) {
    if (a[k] === b[k]) continue;
    if (listEntries.has(k) || JSON.stringify(a[k]) !== JSON.stringify(b[k])) {
      if (k !== "view") return "more";
      view = true;
    }
  }
  return view ? "view" : "none";
}

// Whether the second state is the first with only the play head moved on.
function onlyThePlayHeadMoved(a: AppState, b: AppState): boolean {
  const s = a.transport;
  const t = b.transport;
  if (s === t || s.position.ticks === t.position.ticks) return false;
  for (const key of Object.keys(b) as (keyof AppState)[]) if (key !== "transport" && key !== "playStartTicks" && a[key] !== b[key]) return false;
  if (s.isPlaying !== t.isPlaying || s.isRecording !== t.isRecording || s.tempoBpm !== t.tempoBpm || s.metronomeEnabled !== t.metronomeEnabled || s.countInEnabled !== t.countInEnabled) return false;
  if (s.timeSignature.numerator !== t.timeSignature.numerator || s.timeSignature.denominator !== t.timeSignature.denominator) return false;
  return (s.loop?.start.ticks ?? null) === (t.loop?.start.ticks ?? null) && (s.loop?.end.ticks ?? null) === (t.loop?.end.ticks ?? null);
}

function transport(): Transport | null {
  const t = (window as unknown as { tarnvelle?: Transport }).tarnvelle;
  return t && typeof t.callRaw === "function" && typeof t.on === "function" ? t : null;
}

async function storedDocument(kept: KeptCopy): Promise<SessionDocument | null> {
  try {
    const text = await kept.read();
    if (!text) return null;
    const doc = JSON.parse(text) as SessionDocument;
    return doc && typeof doc === "object" && Array.isArray(doc.tracks) ? doc : null;
  } catch {
    return null;
  }
}

function unkeptSessionFile(): string {
  try {
    return localStorage.getItem(unkeptFileKey) ?? "";
  } catch {
    return "";
  }
}

function boot(): void {
  const store = new Store();
  const statusBar = createStatusBar();
  const link = transport();
  const app = document.getElementById("app") ?? document.body.appendChild(h("div", { id: "app" }));
  if (!link) {
    statusBar.setStatus("The engine is not connected.");
    app.append(statusBar.el);
    return;
  }

  const bridge = new BridgeClient(link);
  const actions = new Actions(bridge, store);
  const meters = new MeterBank();
  const clock = new PlayheadClock(store);
  const session = new Session(bridge, store);
  const mix = new MixActions(bridge, store, meters, () => session.editGeneration);
  const shell = new Shell(bridge, store);
  shell.beforeReady();

  const titleBar = createTitleBar(store, actions);
  // The session's file side, once the editing tools exist.
  let files: SessionFiles | null = null;
  const showTitle = () => setSessionName(titleBar, session.document().name, files?.dirty ?? false);
  const unsavedWork: UnsavedWork = { settle: () => null, dirty: () => files?.dirty ?? false, name: () => session.document().name, save: async () => false, discard: async () => undefined };
  let leaveAllowed: () => Promise<boolean> = async () => true;
  const headers = createTrackHeaders(store, actions, meters);
  const trackList = headers.querySelector(".track-list") as HTMLElement;
  const timeline = new Timeline(store, actions, clock, trackList);
  const arrange = h("div", { class: "arrange", "data-testid": "arrange" }, headers, timeline.el);
  const mixer = createMixer(store, actions, meters, mix);
  const workspace = h("main", { class: "workspace" }, arrange, mixer);
  app.append(
    titleBar,
    createTransportBar(store, actions, clock),
    workspace,
    statusBar.el,
    createResizeEdges(store, actions),
    createHydrationLayer(store, () => void session.cancelOpening()),
    createQuitDialog(store, actions, unsavedWork),
    createNewSessionDialog(store, async () => {
      const result = await session.openNew();
      if (result.ok) store.update({ selectedTrackId: null, view: "arrange" });
      showTitle();
      await actions.refresh();
    }, unsavedWork),
    createShutdownLayer(store),
    createNotices(store),
  );
  // The engine shows the window once the page says it is ready, so that is
  // said as soon as the shell is in the document. Everything below runs in
  // this same task: every push handler is in place before the first push can
  // arrive, and none of the features' set-up holds the window back.
  const ready = bridge.call("app.frontendReady");
  (window as unknown as Record<string, unknown>).__tarnvelleTimeline = timeline;
  wireRulerSelection(timeline.el.querySelector("[data-testid=ruler]") as HTMLElement, timeline, bridge, store, actions);
  const picker = createPicker(
    async () => {
      // The session as it stands, not its kept copy: that is written a moment after each change.
      const kept = session.document();
      const unsaved = files?.dirty ?? false;
      const result = await session.open(kept);
      if (!result.ok) await session.openNew();
      else if (unsaved) files?.markDirty();
      showTitle();
      await actions.refresh();
    },
    async () => {
      await session.openNew();
      store.update({ selectedTrackId: null, mixSelection: [], view: "arrange" });
      showTitle();
      await actions.refresh();
    },
  );
  app.append(picker.el, shell.recoveryLayer);
  const closeSession = h("button", { class: "title-action", type: "button", "data-testid": "close-session", title: "Close this session (unsaved changes are asked about first) and choose what to open next" }, "Close session");
  closeSession.addEventListener("click", async () => {
    const dirty = files?.dirty ?? false;
    if (!(await leaveAllowed())) return;
    if (await shell.enterPicker()) picker.show(session.document().name);
    else if (dirty && files?.dirty) editing.discard.undone(); // the session stays open, kept again
  });
  titleBar.querySelector('[data-testid="new-session"]')?.after(closeSession);
  const editing = installTimelineEditing({ bridge, store, timeline, clock, session, app, seek: (ticks) => actions.seek(ticks) });
  files = editing.files;
  leaveAllowed = editing.leaveAllowed;
  unsavedWork.save = editing.save;
  unsavedWork.settle = () => editing.takeUnderWay.end();
  editing.files.subscribe(showTitle);
  // Changes made through the mixer and the transport differ from the file as
  // much as edits do (opening a session changes nothing the user made, nor
  // do the calls that finish restoring it after it opened).
  bridge.onCall((method, phase, ok, params) => {
    if (phase === "end" && ok && changesSession(method) && !session.isRestoringCall(params)) editing.files.markDirty();
  });
  actions.recordStep = (label, undo, redo) => editing.history.pushWhenDone(Promise.resolve({ label, undo, redo }));
  actions.confirmTrackDelete = async (track) => {
    const count = editing.regions.all().filter((r) => r.trackId === track.id).length;
    return count === 0 || confirmTrackDelete(track, count);
  };
  const analysis = installAnalysis({ bridge, store, timeline, regionTools: editing.regionTools, app, log: statusBar.log, session });
  const services = installServices({ bridge, store, actions, app, editing });

  store.subscribe((s) => {
    setHidden(arrange, s.view !== "arrange");
    setHidden(mixer, s.view !== "mix");
  });

  // ------------------------------------------------------------ pushes
  bridge.on("transportState", (d) => {
    const t = readTransport(d);
    if (t) actions.takeTransport(t);
  });
  bridge.on("trackList", (d) => {
    const tracks = readTrackList(d);
    if (tracks) store.update({ tracks });
  });
  bridge.on("sendList", (d) => {
    const sends = readSendList(d);
    if (sends) store.update({ sends });
  });
  bridge.on("meterFrame", (d) => {
    const levels = readMeterFrame(d);
    if (levels) meters.take(levels);
  });
  bridge.on<Record<string, unknown>>("windowChromeState", (d) => {
    if (d && typeof d === "object") store.update({ chrome: { fullscreen: d.fullscreen === true, maximized: d.maximized === true } });
  });
  bridge.on<Record<string, unknown>>("appShutdownRequested", (d) => {
    const title = typeof d?.title === "string" ? d.title : "Closing Tarnvelle Pro";
    const message = typeof d?.message === "string" ? d.message : "";
    store.update({ quitAsked: false, shutdown: { title, message } });
    // Tell the engine once the notice is on screen.
    requestAnimationFrame(() => requestAnimationFrame(() => bridge.call("app.shutdownUiReady").catch(() => undefined)));
  });
  bridge.on<Record<string, unknown>>("recordingWarning", (d) => {
    if (!d || typeof d !== "object") return;
    const text = [d.title, d.message].filter((x) => typeof x === "string" && x).join(": ");
    if (text) store.notify("warning", text);
  });
  bridge.on<Record<string, unknown>>("nativeAudioFilesDropped", (d) => {
    const files = Array.isArray(d?.files) ? (d.files as { name?: unknown }[]) : [];
    const names = files.map((f) => (f && typeof f.name === "string" ? f.name : "")).filter(Boolean);
    if (names.length) statusBar.log("Dropped: " + names.join(", "));
    // The timeline imports them where they were dropped.
  });

  bridge.onBusyChange(() => {
    const busy = bridge.busy();
    const detail = bridge.waitingFor().join(", ");
    const s = store.get();
    if (s.busy !== busy || s.busyDetail !== detail) store.update({ busy, busyDetail: detail });
  });

  // ------------------------------------------------------------ shortcuts
  installFocusOrder();
  const windowKeys = shortcutHandler("window", { fullscreen: () => shell.toggleFullscreen() });
  const globalKeys = shortcutHandler("global", {
    playStop: (e) => {
      const target = e.target as HTMLElement | null;
      if (target?.tagName === "BUTTON") target.blur(); // space means play/stop, not "press the focused button"
      actions.togglePlay();
    },
    toggleLoop: () => actions.toggleLoop(),
    goToStart: () => actions.seek(0),
    toggleMixer: () => store.update({ view: store.get().view === "mix" ? "arrange" : "mix" }),
  });
  document.addEventListener("keydown", (e) => {
    if (windowKeys(e)) return;
    if (isTyping(e.target)) return;
    if (store.get().quitAsked || store.get().confirmNewSession || store.get().shutdown) return;
    globalKeys(e);
  });

  // ------------------------------------------------------------ document
  // Nothing is saved before the kept document has been read and opened: an
  // engine slow to answer "ready" would otherwise let the untitled start-up
  // state overwrite the session the user kept.
  let documentOpened = false;
  let saveTimer: number | undefined;
  const quietMs = 400;
  let viewTimer: number | undefined;
  let keptText = "";
  let keptDocument: unknown = null;
  let toldUnkept = false;
  // A session too large for the page's storage is kept in a file instead.
  const keptSession = new KeptCopy(bridge, storedDocumentKey);
  // Set once the user discarded the session's changes: nothing is kept
  // until the next session opens.
  let discarded = false;
  const keep = (doc: unknown) => {
    window.clearTimeout(viewTimer);
    keptDocument = doc;
    const text = JSON.stringify(doc);
    if (text === keptText) return;
    shell.markEdited(true);
    keptText = text;
    void keptSession.write(text).then((failure) => {
      if (keptText !== text || discarded) return; // a newer document is on its way, or none is wanted
      if (failure === null) {
        shell.markEdited(false);
        try {
          localStorage.removeItem(unkeptFileKey);
        } catch {
          // No storage: there is no entry either.
        }
        return;
      }
      // Not kept: the session still runs, marked as not kept, and its file
      // is named for the next start to open instead.
      keptText = "";
      try {
        const file = (doc as { projectPath?: unknown }).projectPath;
        if (typeof file === "string" && file) localStorage.setItem(unkeptFileKey, file);
        else localStorage.removeItem(unkeptFileKey);
      } catch {
        // No storage at all: nothing is kept either way.
      }
      if (!toldUnkept) {
        toldUnkept = true;
        store.notify("warning", `The recovery copy of this session could not be written (${failure.replace(/\.$/, "")}): save it often, since changes not saved are lost if Tarnvelle Pro stops unexpectedly.`, { staysUntilClosed: true });
      }
    });
  };
  // A large session's document takes the page a tenth of a second or more to
  // write out, so a moved view alone (scroll, zoom) is written once it has
  // rested, or when the page is hidden or left, never in the middle of moving.
  const viewRestMs = 2000;
  const viewText = (doc: unknown) => JSON.stringify((doc as { view?: unknown }).view);
  // Writes the document if it changed. A moved view alone waits to rest:
  // `rested` is the view's text when the wait began (null: it begins now);
  // without it any change is written at once.
  const keepIfChanged = (rested?: string | null) => {
    if (discarded) return;
    const doc = session.document();
    if (doc === keptDocument) return;
    const change = documentChange(doc, keptDocument);
    // Equal in all but identity: nothing to write.
    if (change === "none") keptDocument = doc;
    else if (change === "more" || rested === undefined || viewText(doc) === rested) keep(doc);
    else keepViewAtRest(viewText(doc));
  };
  const keepViewAtRest = (view: string) => {
    window.clearTimeout(viewTimer);
    viewTimer = window.setTimeout(() => keepIfChanged(view), viewRestMs);
  };
  const keepNow = () => {
    if (documentOpened && !session.isOpening()) keepIfChanged();
  };
  // Whether the kept document holds unsaved changes goes with it, so that a
  // reload or the next launch still marks them; a save writes the copy now.
  let keptUnsaved: boolean | null = null;
  const keepUnsavedMark = () => {
    if (discarded) return;
    const unsaved = editing.files.dirty;
    if (unsaved === keptUnsaved) return;
    try {
      localStorage.setItem(unsavedKey, unsaved ? "1" : "0");
      keptUnsaved = unsaved;
    } catch {
      // Storage unavailable: the mark lasts as long as the page.
    }
  };
  editing.files.subscribe(() => {
    if (!documentOpened || session.isOpening()) return;
    keepNow();
    keepUnsavedMark();
  });
  // "Don't save" and "Quit without saving": the kept copy goes with the
  // changes, so that the next start does not bring them back; a session with
  // a file opens that file, as last saved. A crash or a kill still leaves the
  // copy, since only these answers remove it.
  const discardKept = async () => {
    discarded = true;
    window.clearTimeout(saveTimer);
    saveTimer = undefined;
    window.clearTimeout(viewTimer);
    keptText = "";
    keptDocument = null;
    keptUnsaved = null;
    try {
      localStorage.removeItem(unsavedKey);
      if (editing.files.path) localStorage.setItem(unkeptFileKey, editing.files.path);
      else localStorage.removeItem(unkeptFileKey);
    } catch {
      // No storage: nothing was kept there.
    }
    await keptSession.remove();
  };
  unsavedWork.discard = discardKept;
  editing.discard.changes = discardKept;
  editing.discard.undone = () => {
    discarded = false;
    keepNow();
    keepUnsavedMark();
  };
  session.openedListeners.push(() => {
    discarded = false;
  });
  // A quit with nothing unsaved asks nothing: it goes on at once (from a
  // signal, the window's close button or the title bar's). With unsaved
  // changes the question shows, and those changes are in the kept copy first:
  // a quit that nobody answers (a second signal ends the run) loses nothing.
  bridge.on("appQuitRequested", async () => {
    // A take under way is ended as a take first: it is unsaved work too.
    await unsavedWork.settle();
    if (!unsavedWork.dirty()) {
      // What is kept beside the file (the play head, the view) goes with the quit.
      keepNow();
      void actions.answerQuit(true);
      return;
    }
    keepNow();
    keepUnsavedMark();
    store.update({ quitAsked: true });
  });
  window.addEventListener("pagehide", keepNow);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") keepNow();
  });
  // Unchanged documents are not written out again (a large one costs a frame or more).
  // The timer is not set again for each change (a drag makes one a frame): it
  // looks, when it fires, whether the page has been quiet long enough since.
  // Changes that never stop (faders following their lanes while playing) are
  // still kept every few seconds: the copy is what a crash leaves.
  const longestWaitMs = 3000;
  let lastChangeAt = 0;
  let firstChangeAt = 0;
  const keepWhenQuiet = () => {
    if (!documentOpened || session.isOpening()) return;
    lastChangeAt = performance.now();
    if (saveTimer === undefined) {
      firstChangeAt = lastChangeAt;
      saveTimer = window.setTimeout(keepOnceQuiet, quietMs);
    }
  };
  const keepOnceQuiet = () => {
    const now = performance.now();
    const wait = Math.min(lastChangeAt + quietMs, firstChangeAt + longestWaitMs) - now;
    if (wait > 1) {
      saveTimer = window.setTimeout(keepOnceQuiet, wait);
      return;
    }
    saveTimer = undefined;
    keepIfChanged(null);
  };
  // While playing, the transport's state changes in every frame for its play
  // head alone: no sign that the user is still at work, and kept once it
  // stops. A play head moved while stopped is where the user left it.
  let seenState: AppState | null = null;
  store.subscribe((s) => {
    const before = seenState;
    seenState = s;
    const t = s.transport;
    if (!before || !onlyThePlayHeadMoved(before, s) || !(t.isPlaying || t.isRecording || t.isCountingIn)) keepWhenQuiet();
  });
  // The region and marker lists are the page's own: a marker added, or a list
  // the engine pushes, changes the document without touching the store.
  editing.regions.subscribe(keepWhenQuiet);
  editing.regionTools.markers.subscribe(keepWhenQuiet);

  installRecording({ bridge, store, editing, timeline, app, trackList });
  const plugins = installPlugins({ bridge, store, app, session, history: editing.history, markEdited: () => editing.files.markDirty() });
  analysis.bounce.hasInstrument = plugins.hasInstrument;
  const automation = installAutomation({ bridge, store, session, history: editing.history, inserts: plugins.inserts, timeline, trackList, mixer, app, clock,
    snapEnabled: () => editing.snap.enabled, markEdited: () => editing.files.markDirty() });
  (window as unknown as Record<string, unknown>).__tarnvelleAutomation = automation;
  // The lanes shown under the tracks are part of the session's view.
  const timelineView = { state: editing.files.viewState, restore: editing.files.restoreView };
  editing.files.viewState = () => ({ ...timelineView.state(), ...automation.view?.shownState() });
  editing.files.restoreView = (v) => {
    timelineView.restore(v);
    automation.view?.restoreShown(v);
  };
  (window as unknown as Record<string, unknown>).__tarnvelleAutomationWriter = installAutomationWriting({ bridge, store, clock, lanes: automation.lanes, hold: (trackId, target, held) => automation.follower?.hold(trackId, target, held) });
  installAutomationWindow({ bridge, store, ...automation });
  viewMenu(store).addItem({ testId: "view-menu-fullscreen", label: "Full screen", shortcut: "fullscreen", run: () => shell.toggleFullscreen(), checked: () => store.get().chrome.fullscreen });

  // ------------------------------------------------------------ start
  (async () => {
    try {
      await ready;
      statusBar.setStatus("Connected.");
    } catch {
      statusBar.setStatus("The engine did not answer.");
      return;
    }
    store.update({ connected: true });
    await shell.afterReady();
    const doc = await storedDocument(keptSession);
    // A session given at start-up opens instead of the kept one (opening both
    // would hydrate twice); the kept copy stays as a recovery copy.
    let startup = await editing.startupPath(shell.platform?.launchId ?? "");
    if (!startup && !doc && unkeptSessionFile()) {
      // The file of a session too large to keep opens instead, its folder
      // readable once the engine knows it as the project's.
      startup = unkeptSessionFile();
      await bridge.call("session.setProjectPath", { path: startup }).catch(() => undefined);
    }
    if (startup && doc) await new KeptCopy(bridge, storedDocumentKey + ".recovery").write(JSON.stringify(doc));
    const openedStartup = startup ? await editing.openStartup(startup) : false;
    let keptUnsavedAtStart = false;
    try {
      keptUnsavedAtStart = localStorage.getItem(unsavedKey) === "1";
    } catch {
      // Storage unavailable: the kept copy's file comparison still tells.
    }
    // A page loaded again after its renderer died finds the engine still
    // holding the session, with a take ended after the copy was kept.
    const kept = !openedStartup && doc ? await keptCopyWithEngineRegions(bridge, doc) : { doc, added: [] };
    const result = openedStartup ? { ok: true, cancelled: false } : kept.doc ? await session.open(kept.doc) : await session.openNew();
    const keptCopyOpened = !openedStartup && !!doc && result.ok;
    if (keptCopyOpened && (keptUnsavedAtStart || kept.added.length)) editing.files.markDirty();
    showTitle();
    if (!result.ok && doc) {
      // The kept document stays readable under its own key until the user saves over it.
      await new KeptCopy(bridge, storedDocumentKey + ".previous").write(JSON.stringify(doc));
      store.notify("warning", result.cancelled ? "Opening the session was cancelled; a new one was started." : "The last session could not be reopened; a new one was started.");
      await session.openNew();
    }
    documentOpened = true;
    keepUnsavedMark();
    await actions.refresh();
    await shell.afterOpen();
    await editing.afterBoot(keptCopyOpened);
    bridge.call("app.requestWindowChromeState").catch(() => undefined);
    document.body.dataset.ready = "true";
    void services.afterBoot();
  })();
}

boot();
