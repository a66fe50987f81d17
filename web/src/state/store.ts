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
      position: { ticks: 0, millis: 0 },
      tempoBpm: 120,
      ticksPerBeat: 960,
      metronomeEnabled: false,
      loop: null,
      timeSignature: { numerator: 4, denominator: 4 },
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
    busy: false,
    busyDetail: "",
    panDepthDb: -3,
    meterPreFader: false,
    mixSelection: [],
  };
}

type Listener = (state: AppState) => void;

export class Store {
  private state: AppState = initialState();
  private readonly listeners = new Set<Listener>();
  private scheduled = false;
  private nextNoticeId = 1;

  get(): AppState {
    return this.state;
  }

  update(patch: Partial<AppState>): void {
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

  notify(kind: Notice["kind"], text: string): void {
    const notice = { id: this.nextNoticeId++, kind, text };
    this.update({ notices: [...this.state.notices.slice(-4), notice] });
    window.setTimeout(() => this.dismiss(notice.id), kind === "error" ? 8000 : 5000);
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
