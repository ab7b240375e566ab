// Stand-in for the page's event-stream transport.
export class FakeEventSource {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSED = 2;
  static instances: FakeEventSource[] = [];

  readonly CONNECTING = 0;
  readonly OPEN = 1;
  readonly CLOSED = 2;
  readyState = 0;
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  closed = false;
  readonly listeners = new Map<string, ((e: MessageEvent) => void)[]>();

  constructor(readonly url: string) {
    FakeEventSource.instances.push(this);
  }

  addEventListener(name: string, fn: (e: MessageEvent) => void) {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), fn]);
  }

  close() {
    this.closed = true;
    this.readyState = 2;
  }

  open() {
    this.readyState = 1;
    this.onopen?.();
  }

  emit(name: string, data: unknown, id?: number) {
    const e = new MessageEvent(name, {
      data: typeof data === "string" ? data : JSON.stringify(data),
      lastEventId: id === undefined ? "" : String(id),
    });
    for (const fn of this.listeners.get(name) ?? []) fn(e);
  }

  /** The transport lost the connection and tries again itself. */
  nativeRetry() {
    this.readyState = 0;
    this.onerror?.();
  }

  /** The transport gave the connection up. */
  fail() {
    this.readyState = 2;
    this.onerror?.();
  }

  static latest(): FakeEventSource {
    return FakeEventSource.instances[FakeEventSource.instances.length - 1];
  }
}
