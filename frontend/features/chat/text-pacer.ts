// Paces reasoning text so long bursts flow steadily: at most 12 characters every 60 ms.
export const frames = {
  request: (cb: (t: number) => void): number =>
    typeof requestAnimationFrame === "function" ? requestAnimationFrame(cb) : (setTimeout(() => cb(Date.now()), 16) as unknown as number),
  cancel: (id: number) => (typeof cancelAnimationFrame === "function" ? cancelAnimationFrame(id) : clearTimeout(id)),
  now: () => (typeof performance !== "undefined" ? performance.now() : Date.now()),
};

const MIN_TICK_MS = 60;

export class TextPacer {
  pending = "";
  rafId: number | null = null;
  lastTickAt = 0;
  readonly charsPerFrame = 12;
  readonly threshold = 40;
  private emitted = false;

  constructor(private readonly appendFn: (text: string) => void) {}

  push(text: string): void {
    if (text.length < this.threshold && this.pending === "") {
      this.appendFn(text);
      return;
    }
    this.pending += text;
    if (this.rafId === null) this.tick();
  }

  private tick = (): void => {
    this.rafId = null;
    if (this.pending === "") return;
    const t = frames.now();
    if (this.emitted && t - this.lastTickAt < MIN_TICK_MS) {
      this.rafId = frames.request(this.tick);
      return;
    }
    this.lastTickAt = t;
    this.emitted = true;
    const slice = this.pending.slice(0, this.charsPerFrame);
    this.pending = this.pending.slice(this.charsPerFrame);
    this.appendFn(slice);
    this.rafId = frames.request(this.tick);
  };

  flush(): void {
    if (this.rafId !== null) frames.cancel(this.rafId);
    this.rafId = null;
    if (this.pending) {
      const all = this.pending;
      this.pending = "";
      this.appendFn(all);
    }
  }

  dispose(): void {
    if (this.rafId !== null) frames.cancel(this.rafId);
    this.rafId = null;
    this.pending = "";
  }
}
