// Notifications. The notification library loads after the page has drawn (or with the first
// notice, if that comes sooner); notices raised before its host is on screen wait for it and
// then appear in the order they were raised.
import type { ExternalToast, toast as Toast } from "sonner";

type Library = typeof import("sonner");
type Kind = "error" | "success" | "info" | "warning" | "message";
type Message = Parameters<typeof Toast>[0];

let library: Library | null = null;
let loading: Promise<Library> | null = null;
const waiting: ((lib: Library) => void)[] = [];

/** Loads the library once; the host renders its toaster from it. */
export function loadToastLibrary(): Promise<Library> {
  return (loading ??= import("sonner"));
}

/** Called by the host once its toaster listens: notices raised so far are shown now. */
export function toasterListening(lib: Library): void {
  library = lib;
  for (const show of waiting.splice(0)) show(lib);
}

function raise(show: (lib: Library) => void): void {
  if (library) return show(library);
  waiting.push(show);
  void loadToastLibrary();
}

const kind = (name: Kind) => (message: Message, options?: ExternalToast) => raise((lib) => void lib.toast[name](message, options));

export const toast = Object.assign((message: Message, options?: ExternalToast) => raise((lib) => void lib.toast(message, options)), {
  error: kind("error"),
  success: kind("success"),
  info: kind("info"),
  warning: kind("warning"),
  message: kind("message"),
});
