// The fake engine with bounces, the save dialog, the folder chooser,
// measurements, file analysis, tempo jobs, region analysis and auditions,
// answering in the engine's shapes. Tests hold a job open with `hold(method)`
// and finish it with `release(method, reply)`, pushing progress meanwhile.
import { createHash } from "node:crypto";
import { RegionsFakeEngine } from "./fakeRegions.mjs";

export const rendersDir = "/tmp/Tarnvelle Pro/Renders";
// Stems go to a folder of their own, under their tracks' names.
export const stemsDir = "/tmp/Tarnvelle Pro/Stems";

// A 16-bit stereo WAV of a sine, as bytes.
export function sineWav({ seconds = 1, rate = 48000, freq = 1000, peak = 0.1, channels = 2 } = {}) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * channels * 2);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(peak * Math.sin((2 * Math.PI * freq * i) / rate) * 32767);
    for (let c = 0; c < channels; c++) data.writeInt16LE(v, (i * channels + c) * 2);
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVE", 8);
  header.write("fmt ", 12);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * channels * 2, 28);
  header.writeUInt16LE(channels * 2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

export class AnalysisFakeEngine extends RegionsFakeEngine {
  constructor() {
    super();
    this.waiting = new Map(); // method -> {resolve}
    this.holding = new Set();
    this.wavs = new Map(); // path -> bytes served under tarnvelle/localaudio/
    this.renderCounter = 0;
    this.replies = new Map(); // method -> reply given instead of the built one
    this.deleted = [];
  }

  hold(method) {
    this.holding.add(method);
  }

  // Answers a held call; `reply` defaults to what the method would answer.
  async release(method, reply) {
    this.holding.delete(method);
    const w = this.waiting.get(method);
    if (!w) throw new Error(`${method} is not waiting`);
    this.waiting.delete(method);
    w.resolve(reply);
  }

  isWaiting(method) {
    return this.waiting.has(method);
  }

  resource(rel) {
    const prefix = "tarnvelle/localaudio/";
    if (rel.startsWith(prefix)) {
      const bytes = this.wavs.get(rel.substring(prefix.length));
      return bytes ? { status: 200, contentType: "audio/wav", body: bytes } : { status: 404, body: "" };
    }
    return super.resource(rel);
  }

  newRender(prefix, seconds) {
    const path = `${rendersDir}/${prefix}_${++this.renderCounter}.wav`;
    this.wavs.set(path, sineWav({ seconds, rate: 8000 }));
    return path;
  }

  async answer(method, build) {
    if (this.replies.has(method)) return this.replies.get(method);
    if (this.holding.has(method)) {
      const reply = await new Promise((resolve) => this.waiting.set(method, { resolve }));
      if (reply !== undefined) return reply;
    }
    return build();
  }

  async dispatch(method, p) {
    switch (method) {
      case "bounce.mix":
      case "bounce.trackRegion":
        return this.answer(method, () => {
          const filePath = this.newRender(method === "bounce.mix" ? "tarnvelle_bounce_mix" : "tarnvelle_bounce_region_0", 2);
          return method === "bounce.mix"
            ? { success: true, filePath, sampleRate: Number(p.sampleRate ?? 44100), bitDepth: Number(p.bitDepth ?? 24), durationSec: 2, fileSizeBytes: this.wavs.get(filePath).length }
            : { success: true, filePath, fileSizeBytes: this.wavs.get(filePath).length, contentType: "audio/wav", durationSec: 2 };
        });
      case "bounce.tracks":
        return this.answer(method, () => ({
          tracks: this.tracks.filter((t) => t.type === "audio").map((t) => ({ trackId: String(t.id), name: t.name, success: true, filePath: `${stemsDir}/${t.name}.wav`, fileName: `${t.name}.wav`, fileSizeBytes: 100, contentType: "audio/wav" })),
          outputDirectory: stemsDir,
          sampleRate: Number(p.sampleRate ?? 44100),
          bitDepth: Number(p.bitDepth ?? 24),
        }));
      case "bounce.cancel":
        return this.answer(method, () => ({ cancelled: true, stopped: true }));
      case "bounce.deleteRender": {
        const path = String(p.filePath ?? "");
        if (!path.startsWith(rendersDir + "/")) return { error: { code: "INVALID_ARGUMENT", message: "Not a Tarnvelle temporary render: " + path } };
        this.deleted.push(path);
        return this.answer(method, () => ({ success: true, deleted: this.wavs.delete(path) }));
      }
      case "fs.saveFileDialog":
        return this.answer(method, () => ({ started: true, saveRequestId: String(p.saveRequestId ?? "") }));
      case "fs.chooseDirectory":
        return this.answer(method, () => ({ started: true }));
      case "fs.copyFile":
        return this.answer(method, () => ({ success: true, path: p.destPath, size: 100 }));
      case "fs.deleteFile":
        this.deleted.push(String(p.path));
        return { success: true };
      case "metering.measureTrackLoudness":
        // The engine answers a measurement as a snapshot reference.
        return this.snapshot(await this.answer(method, () => `error: no reply scripted for ${method}`));
      case "metering.measureTrackSpectrum":
      case "audio.analyzeFile":
      case "audio.captureListening":
      case "tempo.analyzeBeats":
      case "tempo.analyzeKey":
      case "transport.auditionRange":
        return this.answer(method, () => `error: no reply scripted for ${method}`);
      case "tempo.renderTimeWarp":
        return this.answer(method, () => {
          const path = String(p.outputFilePath ?? "");
          if (!path.startsWith("/") || this.audioFiles.has(path)) return { error: { code: "VALIDATION", message: "outputFilePath already exists; a render never overwrites a file" } };
          const durationSec = Number(p.outputDurationSec);
          this.audioFiles.set(path, { durationSec, sampleRate: 48000, channels: 1 });
          return { filePath: path, contentType: "audio/wav", durationSec };
        });
      case "transport.cancelAuditionRange":
        return this.transportState();
      case "regions.exportAudio":
      case "regions.getLoudness":
      case "regions.getWaveform":
      case "regions.analyzeAudio":
        return this.snapshot(await this.answer(method, () => `error: no reply scripted for ${method}`));
    }
    return super.dispatch(method, p);
  }

  // "fileSaved" as the engine pushes it after a save dialog's write.
  async saved(saveRequestId, path, contents = "wav") {
    await this.push("fileSaved", { path, success: true, saveRequestId, sha256: createHash("sha256").update(contents).digest("hex") });
  }
}
