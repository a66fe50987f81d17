// The session document: the page owns it and keeps it in step with what the
// user changes; the engine is rebuilt from it when a session opens.
import { masterTrackId, type Send, type Track, type TransportState } from "../state/model";

export interface DocumentTrack {
  id: string;
  type: string;
  name: string;
  color: string;
  channelCount: number;
  muted: boolean;
  solo: boolean;
  gainDb: number;
  pan: number;
  [pageKey: string]: unknown;
}

export interface DocumentSend {
  sendId: string;
  sourceTrackId: string;
  destinationTrackId: string;
  levelDb: number;
  slotIndex?: number;
  pan?: number;
  channelPans?: number[];
  bypassed?: boolean;
  preFader?: boolean;
  followMainPan?: boolean;
}

// A bus as the engine reads it (id, name, channels) plus its strip, which the
// page restores itself after the engine has rebuilt the edit.
export interface DocumentBus {
  id: string;
  name: string;
  channelCount: number;
  color?: string;
  // The bus's place among the session's tracks and buses (0 first, the
  // master not counted): the engine makes buses after every track.
  position?: number;
  gainDb?: number;
  pan?: number;
  channelPans?: number[];
  muted?: boolean;
  solo?: boolean;
  soloSafe?: boolean;
  outputRouting?: Record<string, unknown>;
  realTimeProperties?: Record<string, unknown>;
  // The automation part of the page keeps a bus's lanes and mode here.
  automationLanes?: unknown[];
  automationMode?: string;
  automationTrim?: boolean;
}

export interface SessionDocument {
  version: number;
  name: string;
  tempo: number;
  timeSignature: { numerator: number; denominator: number };
  metronomeEnabled: boolean;
  countInEnabled: boolean;
  loopRange?: { startTicks: number; endTicks: number };
  loopEnabled: boolean;
  playheadTicks: number;
  tracks: DocumentTrack[];
  buses: DocumentBus[];
  sends: DocumentSend[];
  panDepthDb?: number;
  [pageKey: string]: unknown;
}

export function newSessionDocument(name = "Untitled session"): SessionDocument {
  return {
    version: 1,
    name,
    tempo: 120,
    timeSignature: { numerator: 4, denominator: 4 },
    metronomeEnabled: false,
    countInEnabled: false,
    loopEnabled: false,
    playheadTicks: 0,
    tracks: [{ id: masterTrackId, type: "master", name: "Master", color: "ef4444", channelCount: 2, muted: false, solo: false, gainDb: 0, pan: 0 }],
    buses: [],
    sends: [],
  };
}

// An entry made here remembers the track it was made from: made again from
// that same track over itself it comes out equal, so it is kept as it is (a
// fader drag changes one track of hundreds in every frame).
const entrySource = new WeakMap<DocumentTrack, Track>();

// The document after the engine reported its tracks: the page's own keys on a
// track survive, the engine's values win for what the engine owns.
export function withTracks(doc: SessionDocument, tracks: Track[]): SessionDocument {
  const previous = new Map(doc.tracks.map((t) => [t.id, t]));
  const next: DocumentTrack[] = [];
  const buses: SessionDocument["buses"] = [];
  let position = 0;
  for (const t of tracks) {
    if (t.type !== "master") position++;
    if (t.type === "bus") {
      const bus: DocumentBus = { id: t.id, name: t.name, channelCount: t.channelCount, gainDb: t.faderGain, pan: t.pan, muted: t.isMuted, solo: t.isSoloed, soloSafe: t.isSoloSafe };
      if (t.color) bus.color = t.color;
      bus.position = position - 1;
      if (t.channelCount > 1 && t.channelPans.length === 2) bus.channelPans = t.channelPans.slice();
      if (t.outputRouting) bus.outputRouting = t.outputRouting;
      if (t.realTimeProperties) bus.realTimeProperties = t.realTimeProperties;
      buses.push(bus);
      continue;
    }
    const held = previous.get(t.id);
    if (held && entrySource.get(held) === t) {
      next.push(held);
      continue;
    }
    const entry: DocumentTrack = {
      ...(held ?? {}),
      id: t.id,
      type: t.type,
      name: t.name,
      color: t.color ?? "",
      channelCount: t.channelCount,
      muted: t.isMuted,
      solo: t.isSoloed,
      gainDb: t.faderGain,
      pan: t.pan,
    };
    // A stereo track's pans are its two channel pans ("pan" is a mono track's).
    if (t.type !== "master" && t.channelCount > 1 && t.channelPans.length === 2) entry.channelPans = t.channelPans.slice();
    else delete entry.channelPans;
    mixKeys(entry, t);
    entrySource.set(entry, t);
    next.push(entry);
  }
  return { ...doc, tracks: next, buses };
}

// Routing and strip settings the engine reads at hydration (the output route,
// solo-safe, the pan link) and the strip's own view settings.
// A key that stays keeps its place, so that a document opened and saved
// again is written the same.
function mixKeys(entry: DocumentTrack, t: Track): void {
  const master = t.type === "master";
  const values: Record<string, unknown> = {
    outputRouting: master ? undefined : t.outputRouting ?? undefined,
    soloSafe: !master && t.isSoloSafe ? true : undefined,
    panLink: !master && (t.panLink || t.panInverse) ? t.panLink : undefined,
    panInverse: !master && (t.panLink || t.panInverse) ? t.panInverse : undefined,
    realTimeProperties: master ? undefined : t.realTimeProperties ?? undefined,
  };
  for (const [key, value] of Object.entries(values)) {
    if (value === undefined) delete entry[key];
    else entry[key] = value;
  }
}

export function withSends(doc: SessionDocument, sends: Send[]): SessionDocument {
  return {
    ...doc,
    sends: sends.map((s) => ({
      sendId: s.id,
      sourceTrackId: s.sourceTrackId,
      destinationTrackId: s.destinationTrackId,
      levelDb: s.levelDb,
      slotIndex: s.slotIndex,
      pan: s.pan,
      channelPans: s.channelPans,
      bypassed: s.bypassed,
      preFader: s.preFader,
      followMainPan: s.followMainPan,
    })),
  };
}

export function withPanDepth(doc: SessionDocument, panDepthDb: number): SessionDocument {
  return doc.panDepthDb === panDepthDb ? doc : { ...doc, panDepthDb };
}

// `loopOnBeforeAudition`: while the selection plays once, the engine has
// set the loop aside; the session still holds the loop as the user set it.
export function withTransport(doc: SessionDocument, t: TransportState, loopMemory: { startTicks: number; endTicks: number } | null, loopOnBeforeAudition: boolean | null = null): SessionDocument {
  const loopRange = t.loop ? { startTicks: t.loop.start.ticks, endTicks: t.loop.end.ticks } : loopMemory ?? undefined;
  const next: SessionDocument = {
    ...doc,
    tempo: t.tempoBpm,
    timeSignature: { ...t.timeSignature },
    metronomeEnabled: t.metronomeEnabled,
    countInEnabled: t.countInEnabled,
    loopEnabled: loopOnBeforeAudition ?? !!t.loop,
    // Where the play head was left: the session opens there again.
    playheadTicks: Math.max(0, t.position.ticks),
  };
  if (loopRange) next.loopRange = loopRange;
  else delete next.loopRange;
  return next;
}

// What "session.hydrate" reads from the document: the same object, with the
// loop range in the engine's pair form. The parts the page restores itself
// after the hydration (clips, regions, markers, the view) are left out: the
// engine never reads them, and a big session's regions run to megabytes.
export function hydrationParams(doc: SessionDocument): Record<string, unknown> {
  const params: Record<string, unknown> = { ...doc };
  for (const key of ["clips", "regions", "markers", "view"]) delete params[key];
  if (doc.loopRange)
    params.loopRange = { startTicks: doc.loopRange.startTicks, startMillis: -1, endTicks: doc.loopRange.endTicks, endMillis: -1 };
  if (doc.playheadTicks > 0) {
    params.playheadTicks = doc.playheadTicks;
  } else delete params.playheadTicks;
  return params;
}
