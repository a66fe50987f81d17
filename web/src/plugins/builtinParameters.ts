// The controls of every built-in plug-in: id, name, range, step, default and
// unit of each parameter, in the order the plug-in declares them. The window
// draws its editor from this table; values come from the insert itself.

export interface BuiltinParameter {
  id: string;
  name?: string;
  min?: number;
  max?: number;
  step?: number;
  default: number | string;
  unit?: string;
  // "switch": a 0/1 toggle; "string": a text value set by the page (no control of its own).
  kind?: "switch" | "string";
}

// Display names of the types, as the catalog shows them.
export const builtinTypeNames: Record<string, string> = {
  EQ: "EQ", COMPRESSOR: "Compressor", LIMITER: "Limiter", REVERB: "Reverb", DELAY: "Delay", GATE: "Noise Gate",
  CHORUS: "Chorus", PHASER: "Phaser", FLANGER: "Flanger", OVERDRIVE: "Overdrive", TREMOLO: "Tremolo",
  VIBRATO: "Vibrato", AUTO_PAN: "Auto Pan", BITCRUSHER: "Bitcrusher", UTILITY: "Utility",
  TAPE_SATURATION: "Tape Saturation", AUTO_FILTER: "Auto Filter", DE_ESSER: "De-Esser",
  STEREO_IMAGER: "Stereo Imager", STEREO_SPREADER: "Stereo Spreader", EXPANDER: "Expander",
  TARNVELLE_FX_DESIGNER: "FX Designer", SYNTH: "Synth", DRUM_MACHINE: "Drum Machine",
  INSTRUMENT_SAMPLER: "Instrument Sampler", DRUM_SAMPLER: "Drum Sampler", GUITAR_AMP: "Guitar Amp", BASS_AMP: "Bass Amp",
};

// The table below is plain JSON between the markers, so that checks outside
// the page can read it.
export const builtinParameters: Record<string, BuiltinParameter[]> = /* table-begin */ {
  "UTILITY": [
    {"id": "gain", "name": "Gain", "min": -24, "max": 24, "step": 0.5, "default": 0, "unit": "dB"},
    {"id": "pan", "name": "Pan", "min": -100, "max": 100, "step": 1, "default": 0, "unit": ""},
    {"id": "phaseInvertL", "name": "Phase Invert L", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "phaseInvertR", "name": "Phase Invert R", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "width", "name": "Width", "min": 0, "max": 200, "step": 1, "default": 100, "unit": "%"},
    {"id": "mono", "name": "Mono", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"}
  ],
  "STEREO_IMAGER": [
    {"id": "width", "name": "Width", "min": 0, "max": 200, "step": 1, "default": 100, "unit": "%"},
    {"id": "midGain", "name": "Mid Gain", "min": -12, "max": 12, "step": 0.5, "default": 0, "unit": "dB"},
    {"id": "sideGain", "name": "Side Gain", "min": -12, "max": 12, "step": 0.5, "default": 0, "unit": "dB"},
    {"id": "balance", "name": "Balance", "min": -100, "max": 100, "step": 1, "default": 0, "unit": ""}
  ],
  "STEREO_SPREADER": [
    {"id": "spread", "name": "Spread", "min": 0, "max": 100, "step": 1, "default": 50, "unit": ""},
    {"id": "delay", "name": "Delay", "min": 1, "max": 100, "step": 0.1, "default": 15, "unit": "ms"},
    {"id": "freqSpread", "name": "Freq Spread", "min": 0, "max": 100, "step": 1, "default": 0, "unit": ""},
    {"id": "mix", "name": "Mix", "min": 0, "max": 100, "step": 1, "default": 100, "unit": "%"}
  ],
  "COMPRESSOR": [
    {"id": "threshold", "name": "Threshold", "min": -60, "max": 0, "step": 0.5, "default": -24, "unit": "dB"},
    {"id": "ratio", "name": "Ratio", "min": 1, "max": 20, "step": 0.1, "default": 4, "unit": ":1"},
    {"id": "knee", "name": "Knee", "min": 0, "max": 40, "step": 0.5, "default": 6, "unit": "dB"},
    {"id": "attack", "name": "Attack", "min": 0, "max": 1000, "step": 1, "default": 10, "unit": "ms"},
    {"id": "release", "name": "Release", "min": 10, "max": 3000, "step": 1, "default": 100, "unit": "ms"},
    {"id": "makeupGain", "name": "Makeup Gain", "min": -12, "max": 24, "step": 0.5, "default": 0, "unit": "dB"},
    {"id": "mix", "name": "Mix", "min": 0, "max": 100, "step": 1, "default": 100, "unit": "%"},
    {"id": "externalKey", "name": "External Key", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"}
  ],
  "LIMITER": [
    {"id": "inputGain", "name": "Input Gain", "min": -12, "max": 24, "step": 0.5, "default": 0, "unit": "dB"},
    {"id": "ceiling", "name": "Ceiling", "min": -12, "max": 0, "step": 0.1, "default": -0.3, "unit": "dB"},
    {"id": "release", "name": "Release", "min": 1, "max": 500, "step": 1, "default": 50, "unit": "ms"}
  ],
  "GATE": [
    {"id": "threshold", "name": "Threshold", "min": -80, "max": 0, "step": 0.5, "default": -40, "unit": "dB"},
    {"id": "range", "name": "Range", "min": -80, "max": 0, "step": 0.5, "default": -80, "unit": "dB"},
    {"id": "attack", "name": "Attack", "min": 0.01, "max": 50, "step": 0.01, "default": 0.5, "unit": "ms"},
    {"id": "hold", "name": "Hold", "min": 0, "max": 500, "step": 1, "default": 50, "unit": "ms"},
    {"id": "release", "name": "Release", "min": 5, "max": 2000, "step": 1, "default": 100, "unit": "ms"},
    {"id": "externalKey", "name": "External Key", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"}
  ],
  "EXPANDER": [
    {"id": "threshold", "name": "Threshold", "min": -60, "max": 0, "step": 0.5, "default": -40, "unit": "dB"},
    {"id": "ratio", "name": "Ratio", "min": 1, "max": 10, "step": 0.1, "default": 2, "unit": ""},
    {"id": "attack", "name": "Attack", "min": 0.1, "max": 100, "step": 0.1, "default": 5, "unit": "ms"},
    {"id": "release", "name": "Release", "min": 10, "max": 1000, "step": 1, "default": 100, "unit": "ms"},
    {"id": "range", "name": "Range", "min": -80, "max": 0, "step": 0.5, "default": -40, "unit": "dB"},
    {"id": "mix", "name": "Mix", "min": 0, "max": 100, "step": 1, "default": 100, "unit": "%"},
    {"id": "externalKey", "name": "External Key", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"}
  ],
  "DE_ESSER": [
    {"id": "frequency", "name": "Frequency", "min": 2000, "max": 12000, "step": 100, "default": 6000, "unit": "Hz"},
    {"id": "range", "name": "Width", "min": 500, "max": 6000, "step": 100, "default": 2000, "unit": "Hz"},
    {"id": "threshold", "name": "Threshold", "min": -40, "max": 0, "step": 0.5, "default": -20, "unit": "dB"},
    {"id": "reduction", "name": "Range", "min": 0, "max": 24, "step": 0.5, "default": 6, "unit": "dB"},
    {"id": "mode", "name": "Mode", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "listen", "name": "Listen", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "externalKey", "name": "External Key", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"}
  ],
  "OVERDRIVE": [
    {"id": "drive", "name": "Drive", "min": 0, "max": 100, "step": 1, "default": 50, "unit": "%"},
    {"id": "tone", "name": "Tone", "min": 500, "max": 12000, "step": 1, "default": 5000, "unit": "Hz"},
    {"id": "character", "name": "Character", "min": 0, "max": 3, "step": 1, "default": 1, "unit": ""},
    {"id": "output", "name": "Output", "min": -12, "max": 12, "step": 0.5, "default": 0, "unit": "dB"},
    {"id": "mix", "name": "Mix", "min": 0, "max": 100, "step": 1, "default": 100, "unit": "%"}
  ],
  "TAPE_SATURATION": [
    {"id": "drive", "name": "Drive", "min": 0, "max": 100, "step": 1, "default": 30, "unit": "%"},
    {"id": "character", "name": "Character", "min": 0, "max": 3, "step": 1, "default": 1, "unit": ""},
    {"id": "warmth", "name": "Warmth", "min": 0, "max": 100, "step": 1, "default": 50, "unit": "%"},
    {"id": "output", "name": "Output", "min": -12, "max": 12, "step": 0.5, "default": 0, "unit": "dB"},
    {"id": "mix", "name": "Mix", "min": 0, "max": 100, "step": 1, "default": 100, "unit": "%"}
  ],
  "BITCRUSHER": [
    {"id": "bitDepth", "name": "Bit Depth", "min": 1, "max": 16, "step": 1, "default": 8, "unit": ""},
    {"id": "sampleRateReduction", "name": "Rate Reduction", "min": 1, "max": 50, "step": 1, "default": 1, "unit": ""},
    {"id": "mix", "name": "Mix", "min": 0, "max": 100, "step": 1, "default": 100, "unit": "%"}
  ],
  "DELAY": [
    {"id": "tempoSync", "name": "Tempo Sync", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "delayTimeLeft", "name": "Delay L", "min": 1, "max": 2000, "step": 1, "default": 250, "unit": "ms"},
    {"id": "delayTimeRight", "name": "Delay R", "min": 1, "max": 2000, "step": 1, "default": 375, "unit": "ms"},
    {"id": "noteValueLeft", "name": "Note L", "min": 0, "max": 15, "step": 1, "default": 2, "unit": ""},
    {"id": "noteValueRight", "name": "Note R", "min": 0, "max": 15, "step": 1, "default": 2, "unit": ""},
    {"id": "sync", "name": "Link L/R", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "feedback", "name": "Feedback", "min": 0, "max": 95, "step": 1, "default": 30, "unit": "%"},
    {"id": "filterFreq", "name": "Filter", "min": 200, "max": 20000, "step": 1, "default": 8000, "unit": "Hz"},
    {"id": "mix", "name": "Mix", "min": 0, "max": 100, "step": 1, "default": 30, "unit": "%"},
    {"id": "channelMode", "name": "Channel Mode", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"}
  ],
  "REVERB": [
    {"id": "size", "name": "Room Size", "min": 0, "max": 100, "step": 1, "default": 50, "unit": "%"},
    {"id": "decay", "name": "Decay", "min": 0.1, "max": 10, "step": 0.1, "default": 2, "unit": "s"},
    {"id": "damping", "name": "Damping", "min": 0, "max": 100, "step": 1, "default": 50, "unit": "%"},
    {"id": "predelay", "name": "Pre-Delay", "min": 0, "max": 200, "step": 1, "default": 20, "unit": "ms"},
    {"id": "mix", "name": "Mix", "min": 0, "max": 100, "step": 1, "default": 30, "unit": "%"},
    {"id": "tailLowCut", "name": "Low Cut", "min": 20, "max": 1000, "step": 1, "default": 20, "unit": "Hz"},
    {"id": "tailHighCut", "name": "High Cut", "min": 1000, "max": 20000, "step": 10, "default": 20000, "unit": "Hz"}
  ],
  "CHORUS": [
    {"id": "rate", "name": "Rate", "min": 0.1, "max": 5, "step": 0.1, "default": 1, "unit": "Hz"},
    {"id": "depth", "name": "Depth", "min": 0, "max": 100, "step": 1, "default": 40, "unit": "%"},
    {"id": "delay", "name": "Delay", "min": 5, "max": 50, "step": 0.1, "default": 20, "unit": "ms"},
    {"id": "voices", "name": "Voices", "min": 0, "max": 3, "step": 1, "default": 1, "unit": ""},
    {"id": "spread", "name": "Spread", "min": 0, "max": 100, "step": 1, "default": 100, "unit": "%"},
    {"id": "mix", "name": "Mix", "min": 0, "max": 100, "step": 1, "default": 50, "unit": "%"}
  ],
  "FLANGER": [
    {"id": "rate", "name": "Rate", "min": 0.01, "max": 10, "step": 0.01, "default": 0.5, "unit": "Hz"},
    {"id": "depth", "name": "Depth", "min": 0, "max": 100, "step": 1, "default": 50, "unit": "%"},
    {"id": "delay", "name": "Manual", "min": 0.5, "max": 20, "step": 0.1, "default": 5, "unit": "ms"},
    {"id": "feedback", "name": "Feedback", "min": 0, "max": 95, "step": 1, "default": 50, "unit": "%"},
    {"id": "mix", "name": "Mix", "min": 0, "max": 100, "step": 1, "default": 50, "unit": "%"}
  ],
  "VIBRATO": [
    {"id": "rate", "name": "Rate", "min": 0.1, "max": 15, "step": 0.1, "default": 5, "unit": "Hz"},
    {"id": "depth", "name": "Depth", "min": 0, "max": 100, "step": 1, "default": 30, "unit": "%"},
    {"id": "waveform", "name": "Waveform", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "mix", "name": "Mix", "min": 0, "max": 100, "step": 1, "default": 100, "unit": "%"}
  ],
  "PHASER": [
    {"id": "mode", "name": "Mode", "min": 0, "max": 2, "step": 1, "default": 0, "unit": ""},
    {"id": "rate", "name": "Rate", "min": 0.01, "max": 10, "step": 0.01, "default": 0.5, "unit": "Hz"},
    {"id": "depth", "name": "Depth", "min": 0, "max": 100, "step": 1, "default": 50, "unit": ""},
    {"id": "sensitivity", "name": "Sensitivity", "min": 0, "max": 100, "step": 1, "default": 50, "unit": "%"},
    {"id": "centerFreq", "name": "Center Freq", "min": 100, "max": 4000, "step": 1, "default": 1000, "unit": "Hz"},
    {"id": "stages", "name": "Stages", "min": 0, "max": 4, "step": 1, "default": 2, "unit": ""},
    {"id": "feedback", "name": "Feedback", "min": 0, "max": 95, "step": 1, "default": 30, "unit": "%"},
    {"id": "mix", "name": "Mix", "min": 0, "max": 100, "step": 1, "default": 50, "unit": "%"}
  ],
  "AUTO_FILTER": [
    {"id": "frequency", "name": "Frequency", "min": 20, "max": 20000, "step": 1, "default": 1000, "unit": "Hz"},
    {"id": "resonance", "name": "Resonance", "min": 0.1, "max": 20, "step": 0.1, "default": 5, "unit": "dB"},
    {"id": "filterType", "name": "Type", "min": 0, "max": 2, "step": 1, "default": 0, "unit": ""},
    {"id": "lfoRate", "name": "LFO Rate", "min": 0.01, "max": 20, "step": 0.01, "default": 1, "unit": "Hz"},
    {"id": "lfoDepth", "name": "LFO Depth", "min": 0, "max": 100, "step": 1, "default": 50, "unit": ""},
    {"id": "lfoWaveform", "name": "LFO Wave", "min": 0, "max": 3, "step": 1, "default": 0, "unit": ""},
    {"id": "mix", "name": "Mix", "min": 0, "max": 100, "step": 1, "default": 100, "unit": "%"},
    {"id": "tempoSync", "name": "Sync", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "noteValue", "name": "Note", "min": 0, "max": 15, "step": 1, "default": 2, "unit": ""}
  ],
  "GUITAR_AMP": [
    {"id": "ampModel", "name": "Amp Model", "min": 0, "max": 3, "step": 1, "default": 1, "unit": ""},
    {"id": "inputGain", "name": "Input Gain", "min": -12, "max": 12, "step": 0.5, "default": 0, "unit": "dB"},
    {"id": "gain", "name": "Gain", "min": 0, "max": 100, "step": 1, "default": 50, "unit": ""},
    {"id": "bass", "name": "Bass", "min": 0, "max": 100, "step": 1, "default": 50, "unit": ""},
    {"id": "mid", "name": "Mid", "min": 0, "max": 100, "step": 1, "default": 50, "unit": ""},
    {"id": "treble", "name": "Treble", "min": 0, "max": 100, "step": 1, "default": 50, "unit": ""},
    {"id": "presence", "name": "Presence", "min": 0, "max": 100, "step": 1, "default": 50, "unit": ""},
    {"id": "master", "name": "Master", "min": 0, "max": 100, "step": 1, "default": 50, "unit": ""},
    {"id": "mix", "name": "Mix", "min": 0, "max": 100, "step": 1, "default": 100, "unit": "%"},
    {"id": "cabType", "name": "Cabinet", "min": 0, "max": 3, "step": 1, "default": 2, "unit": ""},
    {"id": "gateEnabled", "name": "Gate", "min": 0, "max": 1, "step": 1, "default": 1, "unit": "", "kind": "switch"},
    {"id": "gateThreshold", "name": "Gate Threshold", "min": -80, "max": 0, "step": 0.5, "default": -50, "unit": "dB"}
  ],
  "BASS_AMP": [
    {"id": "ampModel", "name": "Amp Model", "min": 0, "max": 3, "step": 1, "default": 1, "unit": ""},
    {"id": "gain", "name": "Drive", "min": 0, "max": 100, "step": 1, "default": 40, "unit": ""},
    {"id": "bass", "name": "Bass", "min": 0, "max": 100, "step": 1, "default": 50, "unit": ""},
    {"id": "mid", "name": "Mid", "min": 0, "max": 100, "step": 1, "default": 50, "unit": ""},
    {"id": "treble", "name": "Treble", "min": 0, "max": 100, "step": 1, "default": 50, "unit": ""},
    {"id": "master", "name": "Master", "min": 0, "max": 100, "step": 1, "default": 50, "unit": ""},
    {"id": "mix", "name": "Mix", "min": 0, "max": 100, "step": 1, "default": 100, "unit": "%"},
    {"id": "cabType", "name": "Cabinet", "min": 0, "max": 3, "step": 1, "default": 1, "unit": ""},
    {"id": "inputGain", "name": "Input Gain", "min": -12, "max": 12, "step": 0.5, "default": 0, "unit": "dB"},
    {"id": "presence", "name": "Presence", "min": 0, "max": 100, "step": 1, "default": 50, "unit": ""},
    {"id": "gateEnabled", "name": "Gate", "min": 0, "max": 1, "step": 1, "default": 1, "unit": "", "kind": "switch"},
    {"id": "gateThreshold", "name": "Gate Threshold", "min": -80, "max": 0, "step": 0.5, "default": -50, "unit": "dB"}
  ],
  "TREMOLO": [
    {"id": "rate", "name": "Rate", "min": 0.1, "max": 20, "step": 0.1, "default": 4, "unit": "Hz"},
    {"id": "depth", "name": "Depth", "min": 0, "max": 100, "step": 1, "default": 50, "unit": "%"},
    {"id": "waveform", "name": "Waveform", "min": 0, "max": 3, "step": 1, "default": 0, "unit": ""},
    {"id": "stereoPhase", "name": "Stereo Phase", "min": 0, "max": 180, "step": 1, "default": 0, "unit": ""},
    {"id": "tempoSync", "name": "Sync", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "noteValue", "name": "Note", "min": 0, "max": 15, "step": 1, "default": 2, "unit": ""}
  ],
  "AUTO_PAN": [
    {"id": "rate", "name": "Rate", "min": 0.1, "max": 10, "step": 0.1, "default": 2, "unit": "Hz"},
    {"id": "depth", "name": "Depth", "min": 0, "max": 100, "step": 1, "default": 50, "unit": "%"},
    {"id": "waveform", "name": "Waveform", "min": 0, "max": 3, "step": 1, "default": 0, "unit": ""},
    {"id": "phase", "name": "Phase", "min": 0, "max": 360, "step": 1, "default": 180, "unit": ""},
    {"id": "tempoSync", "name": "Sync", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "noteValue", "name": "Note", "min": 0, "max": 15, "step": 1, "default": 2, "unit": ""}
  ],
  "SYNTH": [
    {"id": "osc1Range", "name": "Osc 1 Range", "min": -2, "max": 2, "step": 1, "default": 0, "unit": ""},
    {"id": "osc1Shape", "name": "Osc 1 Shape", "min": 0, "max": 3, "step": 1, "default": 0, "unit": ""},
    {"id": "osc1PulseWidth", "name": "Osc 1 PW", "min": 5, "max": 95, "step": 1, "default": 50, "unit": "%"},
    {"id": "osc1Fine", "name": "Osc 1 Fine", "min": -100, "max": 100, "step": 1, "default": 0, "unit": ""},
    {"id": "osc1EnvToShape", "name": "Osc 1 Env->Shape", "min": 0, "max": 100, "step": 1, "default": 0, "unit": "%"},
    {"id": "osc2Range", "name": "Osc 2 Range", "min": -2, "max": 2, "step": 1, "default": 0, "unit": ""},
    {"id": "osc2Shape", "name": "Osc 2 Shape", "min": 0, "max": 3, "step": 1, "default": 0, "unit": ""},
    {"id": "osc2PulseWidth", "name": "Osc 2 PW", "min": 5, "max": 95, "step": 1, "default": 50, "unit": "%"},
    {"id": "osc2Fine", "name": "Osc 2 Fine", "min": -100, "max": 100, "step": 1, "default": 0, "unit": ""},
    {"id": "osc2EnvToShape", "name": "Osc 2 Env->Shape", "min": 0, "max": 100, "step": 1, "default": 0, "unit": "%"},
    {"id": "osc1Level", "name": "Osc 1 Level", "min": 0, "max": 100, "step": 1, "default": 80, "unit": "%"},
    {"id": "osc2Level", "name": "Osc 2 Level", "min": 0, "max": 100, "step": 1, "default": 0, "unit": "%"},
    {"id": "drive", "name": "Drive", "min": 0, "max": 100, "step": 1, "default": 0, "unit": ""},
    {"id": "ringMod", "name": "Ring Mod", "min": 0, "max": 100, "step": 1, "default": 0, "unit": "%"},
    {"id": "hpfSlope", "name": "HPF Slope", "min": 0, "max": 24, "step": 1, "default": 12, "unit": "dB"},
    {"id": "hpfCutoff", "name": "HPF Cutoff", "min": 20, "max": 20000, "step": 1, "default": 20, "unit": "Hz"},
    {"id": "hpfResonance", "name": "HPF Resonance", "min": 0, "max": 100, "step": 1, "default": 0, "unit": "%"},
    {"id": "hpfEnvAmount", "name": "HPF Env Amount", "min": -100, "max": 100, "step": 1, "default": 0, "unit": "%"},
    {"id": "hpfKeyTracking", "name": "HPF Key Tracking", "min": 0, "max": 100, "step": 1, "default": 0, "unit": "%"},
    {"id": "lpfSlope", "name": "LPF Slope", "min": 0, "max": 24, "step": 1, "default": 12, "unit": "dB"},
    {"id": "lpfCutoff", "name": "LPF Cutoff", "min": 20, "max": 20000, "step": 1, "default": 20000, "unit": "Hz"},
    {"id": "lpfResonance", "name": "LPF Resonance", "min": 0, "max": 100, "step": 1, "default": 0, "unit": "%"},
    {"id": "lpfEnvAmount", "name": "LPF Env Amount", "min": -100, "max": 100, "step": 1, "default": 0, "unit": "%"},
    {"id": "lpfKeyTracking", "name": "LPF Key Tracking", "min": 0, "max": 100, "step": 1, "default": 0, "unit": "%"},
    {"id": "drift", "name": "Drift", "min": 0, "max": 100, "step": 1, "default": 0, "unit": ""},
    {"id": "dust", "name": "Dust", "min": 0, "max": 100, "step": 1, "default": 0, "unit": ""},
    {"id": "volume", "name": "Volume", "min": 0, "max": 100, "step": 1, "default": 30, "unit": "%"},
    {"id": "vcaShape", "name": "VCA Shape", "min": 0, "max": 100, "step": 1, "default": 50, "unit": ""},
    {"id": "env1Attack", "name": "Filter Attack", "min": 1, "max": 100000, "step": 1, "default": 10, "unit": "ms"},
    {"id": "env1Decay", "name": "Filter Decay", "min": 1, "max": 100000, "step": 1, "default": 200, "unit": "ms"},
    {"id": "env1Sustain", "name": "Filter Sustain", "min": 0, "max": 100, "step": 1, "default": 50, "unit": "%"},
    {"id": "env1Release", "name": "Filter Release", "min": 1, "max": 100000, "step": 1, "default": 300, "unit": "ms"},
    {"id": "env1Velocity", "name": "Filter Velocity", "min": 0, "max": 100, "step": 1, "default": 0, "unit": ""},
    {"id": "env2Attack", "name": "Amp Attack", "min": 1, "max": 100000, "step": 1, "default": 5, "unit": "ms"},
    {"id": "env2Decay", "name": "Amp Decay", "min": 1, "max": 100000, "step": 1, "default": 100, "unit": "ms"},
    {"id": "env2Sustain", "name": "Amp Sustain", "min": 0, "max": 100, "step": 1, "default": 70, "unit": "%"},
    {"id": "env2Release", "name": "Amp Release", "min": 1, "max": 100000, "step": 1, "default": 200, "unit": "ms"},
    {"id": "env2Velocity", "name": "Amp Velocity", "min": 0, "max": 100, "step": 1, "default": 50, "unit": ""},
    {"id": "lfoRate", "name": "LFO Rate", "min": 0.1, "max": 20, "step": 0.1, "default": 5, "unit": "Hz"},
    {"id": "lfoShape", "name": "LFO Shape", "min": 0, "max": 3, "step": 1, "default": 0, "unit": ""},
    {"id": "modSource", "name": "Mod Source", "min": 0, "max": 3, "step": 1, "default": 0, "unit": ""},
    {"id": "modDepth", "name": "Mod Depth", "min": 0, "max": 100, "step": 1, "default": 0, "unit": "%"},
    {"id": "modDestOsc1Pitch", "name": "Mod Osc1 Pitch", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "modDestOsc2Pitch", "name": "Mod Osc2 Pitch", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "modDestOsc1Shape", "name": "Mod Osc1 Shape", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "modDestOsc2Shape", "name": "Mod Osc2 Shape", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "modDestHpfCutoff", "name": "Mod HPF", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "modDestLpfCutoff", "name": "Mod LPF", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "modDestVca", "name": "Mod VCA", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "arpEnabled", "name": "Arp Enabled", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "arpRate", "name": "Arp Rate", "min": 0, "max": 4, "step": 1, "default": 2, "unit": ""},
    {"id": "arpMode", "name": "Arp Mode", "min": 0, "max": 3, "step": 1, "default": 0, "unit": ""}
  ],
  "DRUM_MACHINE": [
    {"id": "kickPitch", "name": "Kick Pitch", "min": 30, "max": 100, "step": 1, "default": 55, "unit": "Hz"},
    {"id": "kickPitchDecay", "name": "Kick Pitch Decay", "min": 5, "max": 200, "step": 1, "default": 50, "unit": "ms"},
    {"id": "kickDecay", "name": "Kick Decay", "min": 20, "max": 800, "step": 1, "default": 200, "unit": "ms"},
    {"id": "kickClick", "name": "Kick Click", "min": 0, "max": 100, "step": 1, "default": 30, "unit": "%"},
    {"id": "kickDrive", "name": "Kick Drive", "min": 0, "max": 100, "step": 1, "default": 0, "unit": ""},
    {"id": "kickVolume", "name": "Kick Vol", "min": 0, "max": 100, "step": 1, "default": 100, "unit": "%"},
    {"id": "kickPan", "name": "Kick Pan", "min": -100, "max": 100, "step": 1, "default": 0, "unit": "%"},
    {"id": "snarePitch", "name": "Snare Pitch", "min": 100, "max": 300, "step": 1, "default": 180, "unit": "Hz"},
    {"id": "snarePitchDecay", "name": "Snare Pitch Decay", "min": 5, "max": 100, "step": 1, "default": 30, "unit": "ms"},
    {"id": "snareDecay", "name": "Snare Decay", "min": 30, "max": 500, "step": 1, "default": 150, "unit": "ms"},
    {"id": "snareNoise", "name": "Snare Noise", "min": 0, "max": 100, "step": 1, "default": 60, "unit": "%"},
    {"id": "snareTone", "name": "Snare Tone", "min": 0, "max": 100, "step": 1, "default": 50, "unit": "%"},
    {"id": "snareVolume", "name": "Snare Vol", "min": 0, "max": 100, "step": 1, "default": 100, "unit": "%"},
    {"id": "snarePan", "name": "Snare Pan", "min": -100, "max": 100, "step": 1, "default": 0, "unit": "%"},
    {"id": "hihatCutoff", "name": "HH Cutoff", "min": 4000, "max": 16000, "step": 100, "default": 8000, "unit": "Hz"},
    {"id": "hihatDecayClosed", "name": "HH Closed", "min": 10, "max": 600, "step": 1, "default": 150, "unit": "ms"},
    {"id": "hihatDecayOpen", "name": "HH Open", "min": 100, "max": 3000, "step": 10, "default": 750, "unit": "ms"},
    {"id": "hihatMetallic", "name": "HH Metallic", "min": 0, "max": 100, "step": 1, "default": 30, "unit": "%"},
    {"id": "hihatVolume", "name": "HH Vol", "min": 0, "max": 100, "step": 1, "default": 100, "unit": "%"},
    {"id": "hihatPan", "name": "HH Pan", "min": -100, "max": 100, "step": 1, "default": 0, "unit": "%"},
    {"id": "tomPitch", "name": "Tom Pitch", "min": -24, "max": 24, "step": 1, "default": 0, "unit": ""},
    {"id": "tomPitchDecay", "name": "Tom Pitch Decay", "min": 5, "max": 150, "step": 1, "default": 40, "unit": "ms"},
    {"id": "tomDecay", "name": "Tom Decay", "min": 50, "max": 1000, "step": 1, "default": 300, "unit": "ms"},
    {"id": "tomClick", "name": "Tom Click", "min": 0, "max": 100, "step": 1, "default": 20, "unit": "%"},
    {"id": "tomDrive", "name": "Tom Drive", "min": 0, "max": 100, "step": 1, "default": 0, "unit": "%"},
    {"id": "tomVolume", "name": "Tom Vol", "min": 0, "max": 100, "step": 1, "default": 100, "unit": "%"},
    {"id": "tomPan", "name": "Tom Pan", "min": -100, "max": 100, "step": 1, "default": 0, "unit": "%"},
    {"id": "cymbalCutoff", "name": "Cym Cutoff", "min": 2000, "max": 12000, "step": 100, "default": 5000, "unit": "Hz"},
    {"id": "cymbalDecay", "name": "Cym Decay", "min": 300, "max": 6000, "step": 10, "default": 1800, "unit": "ms"},
    {"id": "cymbalMetallic", "name": "Cym Metallic", "min": 0, "max": 100, "step": 1, "default": 40, "unit": ""},
    {"id": "cymbalBright", "name": "Cym Bright", "min": 0, "max": 100, "step": 1, "default": 50, "unit": "%"},
    {"id": "cymbalVolume", "name": "Cym Vol", "min": 0, "max": 100, "step": 1, "default": 100, "unit": "%"},
    {"id": "cymbalPan", "name": "Cym Pan", "min": -100, "max": 100, "step": 1, "default": 0, "unit": "%"},
    {"id": "volume", "name": "Master Volume", "min": 0, "max": 100, "step": 1, "default": 30, "unit": "%"}
  ],
  "EQ": [
    {"id": "phaseInvert", "name": "Phase Invert", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "band0Enabled", "name": "band0 Enabled", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "band0Freq", "name": "band0 Frequency", "min": 20, "max": 20000, "step": 1, "default": 80, "unit": "Hz"},
    {"id": "band0Q", "name": "band0 Q", "min": 0.1, "max": 2, "step": 0.01, "default": 0.707, "unit": ""},
    {"id": "band1Enabled", "name": "band1 Enabled", "min": 0, "max": 1, "step": 1, "default": 1, "unit": "", "kind": "switch"},
    {"id": "band1Freq", "name": "band1 Frequency", "min": 20, "max": 20000, "step": 1, "default": 200, "unit": "Hz"},
    {"id": "band1Gain", "name": "band1 Gain", "min": -24, "max": 24, "step": 0.1, "default": 0, "unit": "dB"},
    {"id": "band1Q", "name": "band1 Q", "min": 0.1, "max": 18, "step": 0.01, "default": 1, "unit": ""},
    {"id": "band1Type", "name": "band1 Type", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "band2Enabled", "name": "band2 Enabled", "min": 0, "max": 1, "step": 1, "default": 1, "unit": "", "kind": "switch"},
    {"id": "band2Freq", "name": "band2 Frequency", "min": 20, "max": 20000, "step": 1, "default": 500, "unit": "Hz"},
    {"id": "band2Gain", "name": "band2 Gain", "min": -24, "max": 24, "step": 0.1, "default": 0, "unit": "dB"},
    {"id": "band2Q", "name": "band2 Q", "min": 0.1, "max": 18, "step": 0.01, "default": 1, "unit": ""},
    {"id": "band3Enabled", "name": "band3 Enabled", "min": 0, "max": 1, "step": 1, "default": 1, "unit": "", "kind": "switch"},
    {"id": "band3Freq", "name": "band3 Frequency", "min": 20, "max": 20000, "step": 1, "default": 1000, "unit": "Hz"},
    {"id": "band3Gain", "name": "band3 Gain", "min": -24, "max": 24, "step": 0.1, "default": 0, "unit": "dB"},
    {"id": "band3Q", "name": "band3 Q", "min": 0.1, "max": 18, "step": 0.01, "default": 1, "unit": ""},
    {"id": "band4Enabled", "name": "band4 Enabled", "min": 0, "max": 1, "step": 1, "default": 1, "unit": "", "kind": "switch"},
    {"id": "band4Freq", "name": "band4 Frequency", "min": 20, "max": 20000, "step": 1, "default": 3000, "unit": "Hz"},
    {"id": "band4Gain", "name": "band4 Gain", "min": -24, "max": 24, "step": 0.1, "default": 0, "unit": "dB"},
    {"id": "band4Q", "name": "band4 Q", "min": 0.1, "max": 18, "step": 0.01, "default": 1, "unit": ""},
    {"id": "band5Enabled", "name": "band5 Enabled", "min": 0, "max": 1, "step": 1, "default": 1, "unit": "", "kind": "switch"},
    {"id": "band5Freq", "name": "band5 Frequency", "min": 20, "max": 20000, "step": 1, "default": 8000, "unit": "Hz"},
    {"id": "band5Gain", "name": "band5 Gain", "min": -24, "max": 24, "step": 0.1, "default": 0, "unit": "dB"},
    {"id": "band5Q", "name": "band5 Q", "min": 0.1, "max": 18, "step": 0.01, "default": 1, "unit": ""},
    {"id": "band5Type", "name": "band5 Type", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "band6Enabled", "name": "band6 Enabled", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "band6Freq", "name": "band6 Frequency", "min": 20, "max": 20000, "step": 1, "default": 16000, "unit": "Hz"},
    {"id": "band6Q", "name": "band6 Q", "min": 0.1, "max": 2, "step": 0.01, "default": 0.707, "unit": ""},
    {"id": "band0Slope", "name": "band0 Slope", "min": 0, "max": 3, "step": 1, "default": 1, "unit": ""},
    {"id": "band6Slope", "name": "band6 Slope", "min": 0, "max": 3, "step": 1, "default": 1, "unit": ""},
    {"id": "band0Type", "name": "band0 Type", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "band6Type", "name": "band6 Type", "min": 0, "max": 1, "step": 1, "default": 0, "unit": "", "kind": "switch"},
    {"id": "band0NotchQ", "name": "band0 Notch Q", "min": 0.1, "max": 10, "step": 0.01, "default": 1, "unit": ""},
    {"id": "band6NotchQ", "name": "band6 Notch Q", "min": 0.1, "max": 10, "step": 0.01, "default": 1, "unit": ""}
  ],
  "INSTRUMENT_SAMPLER": [
    {"id": "instrument1", "kind": "string", "default": "grand-piano"},
    {"id": "volume1", "name": "Volume 1", "min": 0, "max": 100, "step": 1, "default": 80, "unit": "%"},
    {"id": "pan1", "name": "Pan 1", "min": -100, "max": 100, "step": 1, "default": 0, "unit": ""},
    {"id": "instrument2", "kind": "string", "default": ""},
    {"id": "volume2", "name": "Volume 2", "min": 0, "max": 100, "step": 1, "default": 80, "unit": "%"},
    {"id": "pan2", "name": "Pan 2", "min": -100, "max": 100, "step": 1, "default": 0, "unit": ""},
    {"id": "instrument3", "kind": "string", "default": ""},
    {"id": "volume3", "name": "Volume 3", "min": 0, "max": 100, "step": 1, "default": 80, "unit": "%"},
    {"id": "pan3", "name": "Pan 3", "min": -100, "max": 100, "step": 1, "default": 0, "unit": ""},
    {"id": "instrument4", "kind": "string", "default": ""},
    {"id": "volume4", "name": "Volume 4", "min": 0, "max": 100, "step": 1, "default": 80, "unit": "%"},
    {"id": "pan4", "name": "Pan 4", "min": -100, "max": 100, "step": 1, "default": 0, "unit": ""},
    {"id": "velocitySensitivity", "name": "Velocity", "min": 0, "max": 100, "step": 1, "default": 75, "unit": "%"},
    {"id": "filterCutoff", "name": "Tone", "min": 200, "max": 20000, "step": 1, "default": 20000, "unit": "Hz"},
    {"id": "attack1", "name": "Attack 1", "min": 1, "max": 2000, "step": 1, "default": 5, "unit": "ms"},
    {"id": "decay1", "name": "Decay 1", "min": 1, "max": 5000, "step": 1, "default": 100, "unit": "ms"},
    {"id": "sustain1", "name": "Sustain 1", "min": 0, "max": 100, "step": 1, "default": 80, "unit": "%"},
    {"id": "release1", "name": "Release 1", "min": 1, "max": 5000, "step": 1, "default": 200, "unit": "ms"},
    {"id": "attack2", "name": "Attack 2", "min": 1, "max": 2000, "step": 1, "default": 5, "unit": "ms"},
    {"id": "decay2", "name": "Decay 2", "min": 1, "max": 5000, "step": 1, "default": 100, "unit": "ms"},
    {"id": "sustain2", "name": "Sustain 2", "min": 0, "max": 100, "step": 1, "default": 80, "unit": "%"},
    {"id": "release2", "name": "Release 2", "min": 1, "max": 5000, "step": 1, "default": 200, "unit": "ms"},
    {"id": "attack3", "name": "Attack 3", "min": 1, "max": 2000, "step": 1, "default": 5, "unit": "ms"},
    {"id": "decay3", "name": "Decay 3", "min": 1, "max": 5000, "step": 1, "default": 100, "unit": "ms"},
    {"id": "sustain3", "name": "Sustain 3", "min": 0, "max": 100, "step": 1, "default": 80, "unit": "%"},
    {"id": "release3", "name": "Release 3", "min": 1, "max": 5000, "step": 1, "default": 200, "unit": "ms"},
    {"id": "attack4", "name": "Attack 4", "min": 1, "max": 2000, "step": 1, "default": 5, "unit": "ms"},
    {"id": "decay4", "name": "Decay 4", "min": 1, "max": 5000, "step": 1, "default": 100, "unit": "ms"},
    {"id": "sustain4", "name": "Sustain 4", "min": 0, "max": 100, "step": 1, "default": 80, "unit": "%"},
    {"id": "release4", "name": "Release 4", "min": 1, "max": 5000, "step": 1, "default": 200, "unit": "ms"}
  ],
  "DRUM_SAMPLER": [
    {"id": "kit", "kind": "string", "default": "rx11-classic"},
    {"id": "kickVolume", "name": "Kick Vol", "min": 0, "max": 100, "step": 1, "default": 80, "unit": "%"},
    {"id": "snareVolume", "name": "Snare Vol", "min": 0, "max": 100, "step": 1, "default": 80, "unit": "%"},
    {"id": "hihatVolume", "name": "HH Vol", "min": 0, "max": 100, "step": 1, "default": 80, "unit": "%"},
    {"id": "tomVolume", "name": "Tom Vol", "min": 0, "max": 100, "step": 1, "default": 80, "unit": "%"},
    {"id": "cymbalVolume", "name": "Cym Vol", "min": 0, "max": 100, "step": 1, "default": 80, "unit": "%"},
    {"id": "kickPan", "name": "Kick Pan", "min": -100, "max": 100, "step": 1, "default": 0, "unit": ""},
    {"id": "snarePan", "name": "Snare Pan", "min": -100, "max": 100, "step": 1, "default": 0, "unit": ""},
    {"id": "hihatPan", "name": "HH Pan", "min": -100, "max": 100, "step": 1, "default": 20, "unit": ""},
    {"id": "tomPan", "name": "Tom Pan", "min": -100, "max": 100, "step": 1, "default": 0, "unit": ""},
    {"id": "cymbalPan", "name": "Cym Pan", "min": -100, "max": 100, "step": 1, "default": -10, "unit": ""},
    {"id": "masterVolume", "name": "Master Volume", "min": 0, "max": 100, "step": 1, "default": 80, "unit": "%"},
    {"id": "velocitySensitivity", "name": "Velocity", "min": 0, "max": 100, "step": 1, "default": 75, "unit": "%"}
  ],
  "TARNVELLE_FX_DESIGNER": [
    {"id": "chainJson", "kind": "string", "default": "[]"}
  ]
} /* table-end */;

// A parameter's name as the plug-in's window shows it, wherever the page
// names it (the window's list, undo steps, automation lanes and the lane
// menu): the engine counts the EQ's bands from 0, its window from 1. Only the
// name changes; the engine's parameter id is what is stored and sent.
export function shownParameterName(pluginType: string, name: string): string {
  if (pluginType !== "EQ") return name;
  const m = /^band(\d) (.*)$/.exec(name);
  return m ? `Band ${Number(m[1]) + 1} ${m[2]}` : name;
}
