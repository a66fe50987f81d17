// The generated-audio player: asks the generation service for a stream,
// opens it in the engine, draws the waveform as its buckets arrive, plays,
// pauses and seeks through the engine's preview, and shows the service's
// result when the stream ends. Closing the panel closes the stream.
import "./streams.css";
import { describeError, isSnapshotRef, type BridgeClient } from "../bridge/client";
import type { Store } from "../state/store";
import { fitCanvas, h, setText } from "../ui/dom";
import { StreamPeaks } from "./streamPeaks";

export interface StreamDescription {
  kind: "morwen" | "pellis";
  params: Record<string, unknown>;
}

// What the generation service answered, reduced to what the engine takes.
export function readStreamDescription(v: unknown): StreamDescription | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (o.kind === "morwen" && typeof o.url === "string") {
    const headers: Record<string, string> = {};
    if (o.headers && typeof o.headers === "object" && !Array.isArray(o.headers))
      for (const [k, val] of Object.entries(o.headers as Record<string, unknown>)) if (typeof val === "string") headers[k] = val;
    return { kind: "morwen", params: { kind: "morwen", url: o.url, body: typeof o.body === "string" ? o.body : o.body === undefined ? "" : JSON.stringify(o.body), headers } };
  }
  if (o.kind === "pellis" && typeof o.pcmUrl === "string")
    return { kind: "pellis", params: { kind: "pellis", pcmUrl: o.pcmUrl, pcmRelayPlatforms: Array.isArray(o.pcmRelayPlatforms) ? o.pcmRelayPlatforms : [] } };
  return null;
}

function timeText(sec: number): string {
  const s = Math.max(0, Math.floor(sec));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// The service's answer at the end, as one line of text.
export function resultText(body: unknown): string {
  if (typeof body !== "string" || !body) return "The stream ended.";
  try {
    const o = JSON.parse(body) as Record<string, unknown>;
    if (o && typeof o === "object") {
      if (typeof o.error === "string") return o.error;
      const title = typeof o.title === "string" ? o.title : typeof o.name === "string" ? o.name : "";
      if (title) return `Finished: ${title}`;
    }
  } catch {
    // Plain text answer.
  }
  return body.slice(0, 300);
}

// The finished audio's address in the service's answer, if it gives one.
export function audioOf(body: unknown): { url: string; title: string } | null {
  if (typeof body !== "string") return null;
  try {
    const o = JSON.parse(body) as Record<string, unknown>;
    if (!o || typeof o.audioUrl !== "string" || !/^https?:\/\//i.test(o.audioUrl)) return null;
    return { url: o.audioUrl, title: typeof o.title === "string" ? o.title : "" };
  } catch {
    return null;
  }
}

export class StreamPlayer {
  readonly el: HTMLElement;
  readonly peaks = new StreamPeaks();
  private readonly prompt: HTMLInputElement;
  private readonly status = h("p", { class: "stream-status", role: "status", "data-testid": "stream-status" });
  private readonly result = h("p", { class: "stream-result", "data-testid": "stream-result" });
  private readonly addButton = h("button", { class: "btn", type: "button", hidden: true, "data-testid": "stream-add" }, "Add to session");
  private audioUrl = "";
  private audioTitle = "";
  private readonly canvas = h("canvas", { class: "stream-wave", "data-testid": "stream-wave", width: 480, height: 80 });
  private readonly playButton: HTMLButtonElement;
  private readonly time = h("span", { class: "stream-time", "data-testid": "stream-time" }, "0:00");
  private readonly spinner = h("span", { class: "spinner", hidden: true, "data-testid": "stream-buffering", "aria-label": "Buffering" });
  private streamId = "";
  private started = false;
  private playing = false;
  private position = 0;
  private ended = false;
  private drawQueued = false;
  readonly frameTimes: number[] = [];

  constructor(
    private readonly bridge: BridgeClient,
    private readonly store: Store,
    private readonly service: () => string,
    openHelp: () => void,
    // Downloads the finished audio into the session; answers what to tell the user.
    private readonly addToSession: (url: string, title: string) => Promise<string>,
  ) {
    this.prompt = h("input", { type: "text", placeholder: "Describe the audio", "data-testid": "stream-prompt", "aria-label": "Describe the audio" });
    const generate = h("button", { class: "btn primary", type: "button", "data-testid": "stream-generate", onclick: () => void this.generate() }, "Generate");
    this.playButton = h("button", { class: "btn", type: "button", "data-testid": "stream-play", disabled: true, onclick: () => void this.playPause() }, "Play");
    const close = h("button", { class: "btn", type: "button", "data-testid": "stream-close", onclick: () => void this.close() }, "Close");
    this.el = h(
      "section",
      { class: "stream-panel", hidden: true, role: "dialog", "aria-label": "Generated audio", "data-testid": "stream-panel" },
      h("div", { class: "update-head" }, h("strong", { class: "update-title" }, "Generated audio"), h("button", { class: "help-q", type: "button", "aria-label": "Help on generated audio", title: "Help on generated audio", onclick: openHelp }, "?")),
      h("div", { class: "stream-row" }, this.prompt, generate),
      this.canvas,
      h("div", { class: "stream-row" }, this.playButton, this.spinner, this.time, h("span", { class: "spacer" }), close),
      this.status,
      this.result,
      this.addButton,
    );
    this.addButton.addEventListener("click", async () => {
      this.addButton.disabled = true;
      this.say("Downloading the audio…");
      this.say(await this.addToSession(this.audioUrl, this.audioTitle));
      this.addButton.disabled = false;
    });
    this.canvas.addEventListener("click", (e) => this.seekAt(e.offsetX));
    bridge.on("liveStream", (d) => this.onProgress(d));
    bridge.on("liveStreamDone", (d) => void this.onDone(d));
    bridge.on("previewState", (d) => this.onPreviewState(d));
    // A file previewed elsewhere on the page stops the stream's preview in
    // the engine; the preview pushes are then the file's, and Play must start
    // the stream again instead of resuming the file.
    bridge.onCall((method, phase) => {
      if (phase !== "start" || (method !== "preview.play" && method !== "preview.stop") || !this.started) return;
      this.started = false;
      this.playing = false;
      this.spinner.hidden = true;
      setText(this.playButton, "Play");
    });
  }

  get id(): string {
    return this.streamId;
  }

  show(): void {
    this.el.hidden = false;
    this.requestDraw();
  }

  private say(text: string): void {
    setText(this.status, text);
  }

  private reset(): void {
    this.peaks.clear();
    this.streamId = "";
    this.started = false;
    this.playing = false;
    this.ended = false;
    this.position = 0;
    this.playButton.disabled = true;
    setText(this.playButton, "Play");
    setText(this.result, "");
    this.addButton.hidden = true;
    this.spinner.hidden = true;
    this.requestDraw();
  }

  async generate(): Promise<void> {
    const service = this.service();
    if (!service) {
      this.say("No address for the generation service is set.");
      return;
    }
    await this.closeStream();
    this.reset();
    this.say("Asking for the audio…");
    let description: StreamDescription | null = null;
    try {
      const r = await fetch(service, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ prompt: this.prompt.value }) });
      if (!r.ok) {
        this.say(`The generation service refused (status ${r.status}).`);
        return;
      }
      description = readStreamDescription(await r.json().catch(() => null));
    } catch {
      this.say("The generation service could not be reached.");
      return;
    }
    if (!description) {
      this.say("The generation service's answer could not be read.");
      return;
    }
    await this.openStream(description);
  }

  async openStream(description: StreamDescription): Promise<void> {
    try {
      const r = await this.bridge.call<Record<string, unknown>>("liveStream.open", description.params);
      if (!r || typeof r.streamId !== "string") {
        const text = typeof r?.error === "string" ? r.error : "The stream could not be opened.";
        this.say(text);
        this.store.notify("warning", text);
        return;
      }
      this.streamId = r.streamId;
      this.playButton.disabled = false;
      this.say("Receiving audio…");
    } catch (e) {
      this.say(describeError(e));
    }
  }

  private async playPause(): Promise<void> {
    if (!this.streamId && !this.ended) return;
    try {
      if (!this.started) {
        const r = await this.bridge.call<Record<string, unknown>>("liveStream.play", { streamId: this.streamId, startSec: this.position });
        if (r && r.started === false) {
          this.say(typeof r.error === "string" ? r.error : "The stream could not be played.");
          return;
        }
        this.started = true;
        this.playing = true;
      } else if (this.playing) {
        await this.bridge.call("preview.pause");
        this.playing = false;
      } else {
        await this.bridge.call("preview.resume");
        this.playing = true;
      }
      setText(this.playButton, this.playing ? "Pause" : "Play");
    } catch (e) {
      this.say(describeError(e));
    }
  }

  private seekAt(x: number): void {
    const total = this.peaks.durationSec();
    const width = this.canvas.clientWidth || 1;
    if (!this.started || total <= 0) return;
    const sec = Math.max(0, Math.min(total, (x / width) * total));
    this.position = sec;
    this.bridge.call("preview.seek", { sec }).catch((e) => this.say(describeError(e)));
    this.requestDraw();
  }

  private onProgress(d: unknown): void {
    if (!d || typeof d !== "object") return;
    const o = d as Record<string, unknown>;
    if (!this.streamId || o.streamId !== this.streamId) return;
    if (this.peaks.take(o)) this.requestDraw();
    const received = Number(o.receivedSec);
    if (Number.isFinite(received)) setText(this.time, `${timeText(this.position)} / ${timeText(received)}`);
  }

  private onPreviewState(d: unknown): void {
    if (!this.started || !d || typeof d !== "object") return;
    const o = d as Record<string, unknown>;
    this.spinner.hidden = o.buffering !== true;
    const at = Number(o.currentTimeSec);
    if (Number.isFinite(at)) this.position = at;
    if (typeof o.playing === "boolean" && o.playing !== this.playing) {
      this.playing = o.playing;
      setText(this.playButton, this.playing ? "Pause" : "Play");
    }
    setText(this.time, `${timeText(this.position)} / ${timeText(this.peaks.durationSec())}`);
    this.requestDraw();
  }

  private async onDone(d: unknown): Promise<void> {
    if (!d || typeof d !== "object") return;
    const o = d as Record<string, unknown>;
    if (!this.streamId || o.streamId !== this.streamId) return;
    let body: unknown = "";
    const ref = o.bodyResource;
    if (isSnapshotRef(ref)) {
      const v = await this.bridge.fetchSnapshot(ref).catch(() => null);
      if (v && typeof v === "object") body = (v as Record<string, unknown>).body;
    }
    if (o.ok === true) {
      this.ended = true;
      this.say("All audio received.");
      setText(this.result, resultText(body));
      const audio = audioOf(body);
      if (audio) {
        this.audioUrl = audio.url;
        this.audioTitle = audio.title;
        this.addButton.hidden = false;
      }
      return;
    }
    const status = Number(o.status);
    this.say(`The stream failed${Number.isFinite(status) && status > 0 ? ` (status ${status})` : ""}: ${resultText(body)}`);
    await this.closeStream();
    this.playButton.disabled = true;
  }

  private async closeStream(): Promise<void> {
    const id = this.streamId;
    this.streamId = "";
    this.started = false;
    this.playing = false;
    if (id) await this.bridge.call("liveStream.close", { streamId: id }).catch(() => undefined);
  }

  async close(): Promise<void> {
    this.el.hidden = true;
    await this.closeStream();
  }

  requestDraw(): void {
    if (this.drawQueued || this.el.hidden) return;
    this.drawQueued = true;
    requestAnimationFrame(() => {
      this.drawQueued = false;
      this.draw();
    });
  }

  draw(): void {
    const t0 = performance.now();
    const width = this.canvas.clientWidth || 480;
    const height = this.canvas.clientHeight || 80;
    const ctx = fitCanvas(this.canvas, width, height);
    if (!ctx) return;
    ctx.fillStyle = "#15171b";
    ctx.fillRect(0, 0, width, height);
    this.peaks.draw(ctx, width, height, "#7fa7f0");
    const total = this.peaks.durationSec();
    if (this.started && total > 0) {
      ctx.fillStyle = "#f2f4f7";
      ctx.fillRect(Math.round((this.position / total) * width), 0, 1, height);
    }
    this.frameTimes.push(performance.now() - t0);
    if (this.frameTimes.length > 5000) this.frameTimes.splice(0, 2500);
  }
}
