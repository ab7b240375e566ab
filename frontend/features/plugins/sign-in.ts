// The browser sign-in of a connector: the system browser inside the desktop shell (then the
// list is refreshed every 3 s for 5 minutes), else a pop-up window whose result page posts
// back when it is done.
import { IS_DESKTOP, desktopAPI } from "@/shared/desktop";

const AUTH_MESSAGES = new Set(["connector-auth-complete", "mcp-auth-complete"]);
const DESKTOP_REFRESH_MS = 3000;
const DESKTOP_REFRESH_FOR_MS = 300_000;
const WINDOW_CHECK_MS = 1000;

/**
 * A message counts only when it comes from the opened window showing the backend's result page,
 * which has the page's own origin: with the pop-up blocked there is no such window, so no other
 * page can end the sign-in.
 */
export function openSignIn(authUrl: string, refresh: () => void): void {
  if (IS_DESKTOP) {
    void desktopAPI.openExternal(authUrl).catch(() => {});
    const timer = setInterval(refresh, DESKTOP_REFRESH_MS);
    setTimeout(() => clearInterval(timer), DESKTOP_REFRESH_FOR_MS);
    return;
  }
  const popup = window.open(authUrl, "connector-auth", "width=600,height=700,menubar=no,toolbar=no");
  if (!popup) return;
  let done = false;
  const finish = () => {
    if (done) return;
    done = true;
    window.removeEventListener("message", onMessage);
    clearInterval(check);
    refresh();
  };
  function onMessage(e: MessageEvent) {
    if (e.source !== popup || e.origin !== window.location.origin) return;
    const type = (e.data as { type?: unknown } | null)?.type;
    if (typeof type === "string" && AUTH_MESSAGES.has(type)) finish();
  }
  window.addEventListener("message", onMessage);
  const check = setInterval(() => {
    if (popup.closed) finish();
  }, WINDOW_CHECK_MS);
}
