// An instrument track named after its instrument stays named after it: when
// the instrument it plays (the first in its chain) becomes another, a name
// that was the old instrument's becomes the new one's. A name the user gave
// is left alone.
import type { Store } from "../state/store";
import type { Insert } from "./insertModel";
import type { InsertsController } from "./insertsController";

const builtInInstruments = new Set(["SYNTH", "DRUM_MACHINE", "INSTRUMENT_SAMPLER", "DRUM_SAMPLER"]);

// The instrument a track plays: the first of its inserts, available, that is one.
export function instrumentOf(inserts: InsertsController, isInstrument: (pluginType: string) => boolean | undefined, trackId: string): Insert | undefined {
  return inserts.insertsOf(trackId).find((i) => !i.unavailable && (isInstrument(i.pluginType) ?? builtInInstruments.has(i.pluginType)));
}

export function followInstrumentNames(deps: {
  store: Store;
  inserts: InsertsController;
  isInstrument: (pluginType: string) => boolean | undefined;
  rename: (trackId: string, name: string) => void;
  // False while a session opens: its tracks come with the names it was saved with.
  renaming: () => boolean;
}): { reseed(): void } {
  const { store, inserts, isInstrument, rename, renaming } = deps;
  // The instrument each track was last seen playing, by name.
  const playing = new Map<string, string>();
  const look = (renaming: boolean) => {
    for (const t of store.get().tracks) {
      if (t.type !== "midi") continue;
      const now = instrumentOf(inserts, isInstrument, t.id)?.pluginName;
      if (!now) continue;
      const before = playing.get(t.id);
      playing.set(t.id, now);
      if (renaming && before && before !== now && t.name === before) rename(t.id, now);
    }
  };
  inserts.subscribe(() => look(renaming()));
  // An opened session's names are where it starts.
  return { reseed: () => {
    playing.clear();
    look(false);
  } };
}
