// The EQ's frequency response, worked out from the same biquad designs the
// engine's EQ writes for each band (the cookbook bell and shelves, the
// bilinear Butterworth cuts and the notch), so the drawn curve is the one
// the audio goes through.

export type EqSettings = Record<string, number | string | undefined>;
export type Biquad = [number, number, number, number, number, number]; // b0 b1 b2 a0 a1 a2

export const eqBandCount = 7;
// The rate the curve is worked out at when the engine's is not known.
export const defaultCurveRate = 48000;

const bandDefaults = [80, 200, 500, 1000, 3000, 8000, 16000];

function num(v: number | string | undefined, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

export type EqBandKind = "lowCut" | "highCut" | "notch" | "lowShelf" | "highShelf" | "bell";

export const bandKindNames: Record<EqBandKind, string> = {
  lowCut: "Low cut", highCut: "High cut", notch: "Notch", lowShelf: "Low shelf", highShelf: "High shelf", bell: "Bell",
};

// What a band is with these settings: the cuts can be notches, bands 1 and 5
// shelves (type 0) or bells (type 1).
export function bandKind(p: EqSettings, b: number): EqBandKind {
  if (b === 0 || b === 6) return num(p[`band${b}Type`], 0) >= 0.5 ? "notch" : b === 0 ? "lowCut" : "highCut";
  if (b === 1 || b === 5) return num(p[`band${b}Type`], 0) < 0.5 ? (b === 1 ? "lowShelf" : "highShelf") : "bell";
  return "bell";
}

export function bandEnabled(p: EqSettings, b: number): boolean {
  return num(p[`band${b}Enabled`], b === 0 || b === 6 ? 0 : 1) >= 0.5;
}

function gainFactor(db: number): number {
  return db > -100 ? Math.pow(10, db / 20) : 0;
}

function firstOrder(highPass: boolean, t: number): Biquad {
  return highPass ? [1, -1, 0, 1 + t, t - 1, 0] : [t, t, 0, 1 + t, t - 1, 0];
}

function secondOrder(highPass: boolean, fs: number, f: number, q: number): Biquad {
  const n = highPass ? Math.tan((Math.PI * f) / fs) : 1 / Math.tan((Math.PI * f) / fs);
  const n2 = n * n;
  const c1 = 1 / (1 + n / q + n2);
  return highPass ? [c1, -2 * c1, c1, 1, c1 * 2 * (n2 - 1), c1 * (1 - n / q + n2)] : [c1, 2 * c1, c1, 1, c1 * 2 * (1 - n2), c1 * (1 - n / q + n2)];
}

function shelf(low: boolean, fs: number, f: number, q: number, gain: number): Biquad {
  const A = Math.max(0, Math.sqrt(gain));
  const am1 = A - 1;
  const ap1 = A + 1;
  const w = (2 * Math.PI * Math.max(f, 2)) / fs;
  const c = Math.cos(w);
  const beta = (Math.sin(w) * Math.sqrt(A)) / q;
  const amc = am1 * c;
  return low
    ? [A * (ap1 - amc + beta), A * 2 * (am1 - ap1 * c), A * (ap1 - amc - beta), ap1 + amc + beta, -2 * (am1 + ap1 * c), ap1 + amc - beta]
    : [A * (ap1 + amc + beta), A * -2 * (am1 + ap1 * c), A * (ap1 + amc - beta), ap1 - amc + beta, 2 * (am1 - ap1 * c), ap1 - amc - beta];
}

// The stages one band puts in the signal path (none when it is off).
export function bandStages(p: EqSettings, b: number, fs = defaultCurveRate): Biquad[] {
  if (!bandEnabled(p, b)) return [];
  const highest = Math.min(20000, 0.49 * fs);
  let f = num(p[`band${b}Freq`], bandDefaults[b]);
  f = Math.min(Math.max(20, highest), Math.max(20, f));
  const cut = b === 0 || b === 6;
  const kind = bandKind(p, b);
  if (!cut) {
    let q = num(p[`band${b}Q`], 1);
    if (!(q > 0.1)) q = 0.1;
    const g = num(p[`band${b}Gain`], 0);
    if (kind === "lowShelf" || kind === "highShelf") return [shelf(kind === "lowShelf", fs, f, Math.min(q, 2), gainFactor(g))];
    const linear = gainFactor(g);
    const A = linear < 1e-15 || g <= -100 ? 3.1622776e-8 : Math.sqrt(linear);
    const w = (2 * Math.PI * f) / fs;
    const alpha = Math.sin(w) / (2 * q);
    const c = -2 * Math.cos(w);
    return [[1 + alpha * A, c, 1 - alpha * A, 1 + alpha / A, c, 1 - alpha / A]];
  }
  if (kind === "notch") {
    const q = Math.min(10, Math.max(0.1, num(p[`band${b}NotchQ`], 1)));
    const K = 1 / Math.tan((Math.PI * f) / fs);
    const n = 1 / (1 + K / q + K * K);
    const b0 = (1 + K * K) * n;
    const b1 = 2 * n * (1 - K * K);
    return [[b0, b1, b0, 1, b1, (1 - K / q + K * K) * n]];
  }
  const highPass = b === 0;
  const slope = Math.min(3, Math.max(0, Math.round(num(p[`band${b}Slope`], 1))));
  const t = Math.tan((Math.PI * f) / fs);
  if (slope === 0) return [firstOrder(highPass, t)];
  if (slope === 1) return [secondOrder(highPass, fs, f, Math.SQRT1_2)];
  if (slope === 2) return [firstOrder(highPass, t), secondOrder(highPass, fs, f, 1)];
  return [secondOrder(highPass, fs, f, 0.5411961), secondOrder(highPass, fs, f, 1.306563)];
}

// |H| of one biquad at a frequency, in dB.
export function biquadDb(s: Biquad, hz: number, fs = defaultCurveRate): number {
  const w = (2 * Math.PI * hz) / fs;
  const c1 = Math.cos(w);
  const s1 = Math.sin(w);
  const c2 = Math.cos(2 * w);
  const s2 = Math.sin(2 * w);
  const nr = s[0] + s[1] * c1 + s[2] * c2;
  const ni = -(s[1] * s1 + s[2] * s2);
  const dr = s[3] + s[4] * c1 + s[5] * c2;
  const di = -(s[4] * s1 + s[5] * s2);
  const num2 = nr * nr + ni * ni;
  const den2 = dr * dr + di * di;
  if (!(den2 > 0)) return 0;
  return 10 * Math.log10(Math.max(num2 / den2, 1e-30));
}

export function bandResponseDb(p: EqSettings, b: number, hz: number, fs = defaultCurveRate): number {
  let db = 0;
  for (const s of bandStages(p, b, fs)) db += biquadDb(s, hz, fs);
  return db;
}

// The whole EQ's gain at a frequency, in dB (phase invert changes no magnitude).
export function eqResponseDb(p: EqSettings, hz: number, fs = defaultCurveRate): number {
  let db = 0;
  for (let b = 0; b < eqBandCount; b++) db += bandResponseDb(p, b, hz, fs);
  return db;
}
