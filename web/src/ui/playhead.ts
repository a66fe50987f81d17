// The play head between two transport states: while playing it advances with
// the tempo, so the display moves smoothly although the engine reports the
// position only a few times a second.
import type { Store } from "../state/store";
import { ticksPerBeat } from "../state/model";

type TickListener = (ticks: number, millis: number) => void;

export class PlayheadClock {
  private baseTicks = 0;
  private baseMillis = 0;
  private baseAt = performance.now();
  private playing = false;
  private tempo = 120;
  private loop: { start: number; end: number } | null = null;
  private readonly listeners = new Set<TickListener>();
  private running = false;

  constructor(private readonly store: Store) {
    store.subscribe((s) => {
      if (this.take(s.transport)) this.emit();
    });
  }

  // Moves the base to a transport state it has not taken yet; true when it did.
  private take(t: ReturnType<Store["get"]>["transport"]): boolean {
    // A count-in holds the position at the take's start until the take begins.
    const moving = t.isPlaying && !t.isCountingIn;
    const changed =
      t.position.ticks !== this.baseTicks || t.position.millis !== this.baseMillis || moving !== this.playing || t.tempoBpm !== this.tempo;
    this.loop = t.loop ? { start: t.loop.start.ticks, end: t.loop.end.ticks } : null;
    if (!changed) return false;
    this.baseTicks = t.position.ticks;
    this.baseMillis = t.position.millis;
    this.baseAt = performance.now();
    this.playing = moving;
    this.tempo = t.tempoBpm > 0 ? t.tempoBpm : 120;
    if (this.playing) this.start();
    return true;
  }

  now(): { ticks: number; millis: number } {
    // The store holds the engine's last answer (a seek's, say) at once, its
    // listeners hear of it a frame later: a gesture right after a seek (the
    // next marker, a split at the play head) starts from the place reached.
    // The display is told after this call.
    if (this.take(this.store.get().transport)) queueMicrotask(() => this.emit());
    if (!this.playing) return { ticks: this.baseTicks, millis: this.baseMillis };
    // Never run more than a second ahead of the last report.
    const elapsed = Math.min(1000, performance.now() - this.baseAt);
    const msPerTick = 60000 / (this.tempo * ticksPerBeat);
    let ticks = this.baseTicks + elapsed / msPerTick;
    if (this.loop && this.baseTicks < this.loop.end && ticks >= this.loop.end && this.loop.end > this.loop.start)
      ticks = this.loop.start + ((ticks - this.loop.start) % (this.loop.end - this.loop.start));
    // The edit has one tempo, so the time follows the ticks (and wraps with the loop).
    return { ticks, millis: this.baseMillis + (ticks - this.baseTicks) * msPerTick };
  }

  onTick(listener: TickListener): () => void {
    this.listeners.add(listener);
    const p = this.now();
    listener(p.ticks, p.millis);
    return () => this.listeners.delete(listener);
  }

  private emit(): void {
    const p = this.now();
    for (const l of this.listeners) l(p.ticks, p.millis);
  }

  private start(): void {
    if (this.running) return;
    this.running = true;
    const step = () => {
      this.emit();
      if (this.playing) requestAnimationFrame(step);
      else this.running = false;
    };
    requestAnimationFrame(step);
  }
}
