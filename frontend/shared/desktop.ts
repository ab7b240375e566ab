// Bridge to the desktop shell. The shell injects `window.__VELMORA_INTERNALS__` into the
// top frame of its own origin; everything desktop-only goes through `desktopAPI`.

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface DesktopBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __VELMORA_INTERNALS__?: DesktopBridge;
  }
}

let override: DesktopBridge | null = null;

/** Replaces the bridge the shell provides (tests use this to fake the shell). */
export function setDesktopBridge(bridge: DesktopBridge | null): void {
  override = bridge;
}

export function detectDesktop(): boolean {
  return typeof window !== "undefined" && "__VELMORA_INTERNALS__" in window;
}

/** True when the page runs inside the desktop shell; evaluated once at load. */
export const IS_DESKTOP: boolean = detectDesktop();

function bridge(): DesktopBridge {
  const b = override ?? (typeof window !== "undefined" ? window.__VELMORA_INTERNALS__ : undefined);
  if (!b) throw new Error("Desktop bridge is not available");
  return b;
}

function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/**
 * Listens for a shell event and gives back an unsubscribe function at once. An unsubscribe
 * that comes before the bridge has answered is remembered and applied when it answers.
 */
function subscribe<T>(event: string, handler: (payload: T) => void): () => void {
  let unlisten: (() => void) | null = null;
  let cancelled = false;
  let pending: Promise<() => void>;
  try {
    pending = bridge().listen(event, (e) => handler(e.payload as T));
  } catch (e) {
    console.error("[desktop] listen failed:", event, e);
    return () => {};
  }
  pending.then(
    (fn) => {
      if (cancelled) fn();
      else unlisten = fn;
    },
    (err) => console.error("[desktop] listen failed:", event, err),
  );
  return () => {
    if (cancelled) return;
    cancelled = true;
    if (unlisten) {
      const fn = unlisten;
      unlisten = null;
      fn();
    }
  };
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
}

export const desktopAPI = {
  getBackendUrl: () => invoke<string>("get_backend_url"),
  getPendingNavigation: () => invoke<string | null>("get_pending_navigation"),
  getPlatform: () => invoke<string>("get_platform"),
  openExternal: (url: string) => invoke<void>("open_external", { url }),
  downloadAndSave: (url: string, defaultName: string) =>
    invoke<boolean>("download_and_save", { url, defaultName }),
  minimize: () => invoke<void>("window_minimize"),
  maximize: () => invoke<void>("window_maximize"),
  close: () => invoke<void>("window_close"),
  isMaximized: () => invoke<boolean>("is_maximized"),
  // The shell's own menu (its items and accelerators), opened below a point of the window and
  // labelled in the interface language.
  showAppMenu: (x: number, y: number, language: string) => invoke<void>("show_app_menu", { x, y, language }),
  openDialog: (options: OpenDialogOptions) =>
    invoke<string | string[] | null>("plugin:dialog|open", { options }),

  onMaximizeChange: (handler: (maximized: boolean) => void) =>
    subscribe<boolean>("maximize-change", handler),
  onBackendRestarting: (handler: (payload: null) => void) =>
    subscribe<null>("backend-restarting", handler),
  onBackendRestart: (handler: (url: string) => void) => subscribe<string>("backend-restart", handler),
  onBackendCrashLog: (handler: (log: string) => void) =>
    subscribe<string>("backend-crash-log", handler),
  onNavigate: (handler: (route: string) => void) => subscribe<string>("navigate", handler),
  onToggleSidebar: (handler: () => void) => subscribe<unknown>("toggle-sidebar", () => handler()),
};
