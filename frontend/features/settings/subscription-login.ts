// The subscription sign-in: the browser login and a status poll that outlive the settings page.
import { create } from "zustand";
import type { QueryClient } from "@tanstack/react-query";
import { queryKeys } from "@/shared/api/endpoints";
import { IS_DESKTOP, desktopAPI } from "@/shared/desktop";
import { useSettingsStore } from "@/shared/stores/settings-store";
import {
  readSubscriptionStatus,
  startSubscriptionSignIn,
  submitSubscriptionCallback,
  type SubscriptionStatus,
} from "@/features/settings/api";

export const POLL_INTERVAL_MS = 2000;
export const POLL_LIMIT_MS = 300_000;

interface LoginState {
  starting: boolean;
  waiting: boolean;
  startFailed: boolean;
}

export const useSubscriptionLoginStore = create<LoginState>(() => ({ starting: false, waiting: false, startFailed: false }));

let poll: ReturnType<typeof setInterval> | null = null;
let limit: ReturnType<typeof setTimeout> | null = null;

function stopPoll() {
  if (poll) clearInterval(poll);
  if (limit) clearTimeout(limit);
  poll = null;
  limit = null;
  useSubscriptionLoginStore.setState({ waiting: false });
}

/** A sign-in in progress ends only once the account is connected and needs no new sign-in. */
export function signInFinished(status: SubscriptionStatus | undefined): boolean {
  return !!status?.is_connected && !status.needs_reauth;
}

/** Opens an address in the system browser (desktop) or a new window without opener. */
export async function openOutside(url: string): Promise<void> {
  if (IS_DESKTOP) {
    await desktopAPI.openExternal(url);
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}

function connected(queryClient: QueryClient) {
  void queryClient.refetchQueries({ queryKey: queryKeys.openaiSubscription });
  useSettingsStore.getState().setActiveProvider("chatgpt");
  void queryClient.invalidateQueries({ queryKey: queryKeys.models });
}

/** Starts the browser sign-in and the status poll together. */
export function startSubscriptionLogin(queryClient: QueryClient): void {
  const state = useSubscriptionLoginStore.getState();
  if (state.waiting || state.starting) return;
  stopPoll();
  useSubscriptionLoginStore.setState({ starting: true, waiting: true, startFailed: false });
  poll = setInterval(() => {
    readSubscriptionStatus().then(
      (status) => {
        if (!poll || !signInFinished(status)) return;
        stopPoll();
        connected(queryClient);
      },
      () => {},
    );
  }, POLL_INTERVAL_MS);
  limit = setTimeout(stopPoll, POLL_LIMIT_MS);
  startSubscriptionSignIn()
    .then((answer) => openOutside(answer.auth_url))
    .catch(() => useSubscriptionLoginStore.setState({ startFailed: true }))
    .finally(() => useSubscriptionLoginStore.setState({ starting: false }));
}

/** Finishes the sign-in with the address the browser ended on; the poll stops at its next answer. */
export async function submitCallbackUrl(queryClient: QueryClient, callbackUrl: string): Promise<void> {
  await submitSubscriptionCallback(callbackUrl);
  useSubscriptionLoginStore.setState({ waiting: false });
  connected(queryClient);
}
