// The page's view of the engine, fed by replies and pushes; views subscribe
// to it and redraw. Meter levels live apart (they change every 32 ms).
import type { Send, Track, TransportState } from "./model";

export interface HydrationState {
  phase: string;
  current: number;
  total: number;
  pluginName?: string;
}

export interface Notice {
  id: number;
  kind: "error" | "warning" | "info";
  text: string;
  // Stays until its close button: a text too long, or too important, to read in a few seconds.
  staysUntilClosed?: boolean;
}

export interface AppState {
  connected: boolean;
  tracks: Track[]; // edit order, master last
  sends: Send[];
  transport: TransportState;
  chrome: { fullscreen: boolean; maximized: boolean };
  hydration: HydrationState | null;
  quitAsked: boolean;
  confirmNewSession: boolean;
  shutdown: { title: string; message: string } | null;
  notices: Notice[];
  view: "arrange" | "mix";
  selectedTrackId: string | null;
  // The last loop range, kept while looping is off so that L brings it back.
  loopMemory: { startTicks: number; endTicks: number } | null;
  // While the selection plays once: whether the loop was on before (the
  // engine sets it aside meanwhile); null otherwise.
  auditionLoopOn: boolean | null;
  // Where the transport stood in the first state that said it plays: views
  // run once a frame and may only see a later position of the same run.
  playStartTicks: number;
  busy: boolean;
  busyDetail: string;
  // The mix's pan law in dB at the centre, and what the meters tap.
  panDepthDb: number;
  meterPreFader: boolean;
  // Strips selected together in the mixer (their faders move as one).
  mixSelection: string[];
}

export function initialState(): AppState {
  return {
    connected: false,
    tracks: [],
    sends: [],
    transport: {
      isPlaying: false,
      isRecording: false,
      isCountingIn: false,
      position: { ticks: 0, millis: 0 },
      tempoBpm: 120,
      ticksPerBeat: 960,
      metronomeEnabled: false,
      countInEnabled: false,
      loop: null,
      timeSignature: { numerator: 4, denominator: 4 },
      automationSuspended: false,
    },
    chrome: { fullscreen: false, maximized: false },
    hydration: null,
    quitAsked: false,
    confirmNewSession: false,
    shutdown: null,
    notices: [],
    view: "arrange",
    selectedTrackId: null,
    loopMemory: null,
    auditionLoopOn: null,
    playStartTicks: 0,
    busy: false,
    busyDetail: "",
    panDepthDb: -3,
    meterPreFader: false,
    mixSelection: [],
  };
}

type Listener = (state: AppState) => void;

// Equal as JSON values (the lists hold plain data read from the engine).
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameValue(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) if (!sameValue((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false;
  return true;
}

// `sameValue` for two plain objects read by one reader: such objects list
// their keys in one order, so one walk over the keys of each compares them
// without building key lists (a pushed list compares hundreds of them).
function sameRecord(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  let count = 0;
  for (const k in a) {
    count++;
    const x = a[k];
    const y = b[k];
    if (x === y) continue;
    if (typeof x !== "object" || typeof y !== "object" || x === null || y === null || !sameValue(x, y)) return false;
  }
  for (const k in b) {
    void k;
    if (--count < 0) return false;
  }
  return count === 0;
}

// The next list with every element equal to a held one (same id) replaced by
// the held one; the held list itself when nothing differs.
export function reuseEqual<T extends { id: string }>(held: T[], next: T[]): T[] {
  if (held === next) return held;
  // Pushed lists mostly keep their order: an element is looked for at its own
  // place first, by id only when the order changed.
  let byId: Map<string, T> | null = null;
  let same = held.length === next.length;
  const out = next.map((t, i) => {
    let old: T | undefined = held[i];
    if (!old || old.id !== t.id) {
      if (!byId) {
        byId = new Map();
        for (const h of held) byId.set(h.id, h);
      }
      old = byId.get(t.id);
    }
    const kept = old && (old === t || sameRecord(old as unknown as Record<string, unknown>, t as unknown as Record<string, unknown>)) ? old : t;
    if (kept !== held[i]) same = false;
    return kept;
  });
  return same ? held : out;
}

export class Store {
  private state: AppState = initialState();
  private readonly listeners = new Set<Listener>();
  private scheduled = false;
  private nextNoticeId = 1;

  get(): AppState {
    return this.state;
  }

  update(patch: Partial<AppState>): void {
    // Pushed lists repeat every element that did not change: those keep the
    // objects held, and a list equal to the one held keeps its identity, so
    // views compare by identity and redraw only what changed.
    if (patch.tracks) patch = { ...patch, tracks: reuseEqual(this.state.tracks, patch.tracks) };
    if (patch.sends) patch = { ...patch, sends: reuseEqual(this.state.sends, patch.sends) };
    this.state = { ...this.state, ...patch };
    this.schedule();
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    listener(this.state);
    return () => this.listeners.delete(listener);
  }

  // One track changed (from a reply): replace it in place, keep the order.
  upsertTrack(track: Track): void {
    const tracks = this.state.tracks.slice();
    const i = tracks.findIndex((t) => t.id === track.id);
    if (i >= 0) tracks[i] = track;
    else {
      const master = tracks.findIndex((t) => t.type === "master");
      tracks.splice(master >= 0 ? master : tracks.length, 0, track);
    }
    this.update({ tracks });
  }

  notify(kind: Notice["kind"], text: string, { staysUntilClosed = false } = {}): void {
    const notice: Notice = { id: this.nextNoticeId++, kind, text, ...(staysUntilClosed ? { staysUntilClosed } : {}) };
    // Five at most; the oldest that would go by itself anyway makes room first.
    const notices = [...this.state.notices, notice];
    while (notices.length > 5) {
      const passing = notices.findIndex((n) => !n.staysUntilClosed);
      notices.splice(passing >= 0 ? passing : 0, 1);
    }
    this.update({ notices });
    if (!staysUntilClosed) window.setTimeout(() => this.dismiss(notice.id), kind === "error" ? 8000 : 5000);
  }

  dismiss(id: number): void {
    if (!this.state.notices.some((n) => n.id === id)) return;
    this.update({ notices: this.state.notices.filter((n) => n.id !== id) });
  }

  // Redraws are batched into one animation frame.
  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    const run = () => {
      this.scheduled = false;
      for (const l of this.listeners) {
        try {
          l(this.state);
        } catch (e) {
          console.warn("view update failed", e);
        }
      }
    };
    if (document.visibilityState === "hidden") window.setTimeout(run, 0);
    else requestAnimationFrame(run);
  }
}
