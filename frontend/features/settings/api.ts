// Backend state of the credentials the settings page manages.
import { useQuery } from "@tanstack/react-query";
import { ApiError, api } from "@/shared/api/client";
import { API, queryKeys } from "@/shared/api/endpoints";
import { useAuthStore } from "@/features/account";
import { isOwnKey } from "@/features/settings/providers";

export interface ApiKeyStatus {
  is_configured: boolean;
  masked_key: string;
}

export interface SubscriptionStatus {
  is_connected: boolean;
  email: string;
  needs_reauth: boolean;
}

export function readSubscriptionStatus() {
  return api.get<SubscriptionStatus>(API.CONFIG.OPENAI_SUBSCRIPTION);
}

export function useApiKeyStatus() {
  return useQuery({ queryKey: queryKeys.apiKeyStatus, queryFn: () => api.get<ApiKeyStatus>(API.CONFIG.API_KEY) });
}

/** The key the user entered, if any: the key status without the hosted account's token. */
export function useOwnKey(): ApiKeyStatus | null {
  const status = useApiKeyStatus().data;
  const accountToken = useAuthStore((s) => (s.isConnected ? s.accessToken : null));
  return status && isOwnKey(status, accountToken) ? status : null;
}

export function useSubscriptionStatus() {
  return useQuery({ queryKey: queryKeys.openaiSubscription, queryFn: readSubscriptionStatus });
}

/** The backend's `detail` text of a refused request, or null. */
export function backendDetail(err: unknown): string | null {
  if (!(err instanceof ApiError)) return null;
  const body = err.body as { detail?: unknown } | null;
  return body && typeof body === "object" && typeof body.detail === "string" ? body.detail : null;
}

export const saveApiKey = (key: string) => api.post(API.CONFIG.API_KEY, { api_key: key });

export const removeApiKey = () => api.delete(API.CONFIG.API_KEY);

export const disconnectVelmoraAccount = () => api.delete(API.CONFIG.VELMORA_ACCOUNT);

export const disconnectSubscription = () => api.delete(API.CONFIG.OPENAI_SUBSCRIPTION);

/** Asks the backend for the subscription's sign-in address. */
export const startSubscriptionSignIn = () => api.post<{ auth_url: string }>(API.CONFIG.OPENAI_SUBSCRIPTION_LOGIN, {});

export const submitSubscriptionCallback = (callbackUrl: string) =>
  api.post(API.CONFIG.OPENAI_SUBSCRIPTION_MANUAL_CALLBACK, { callback_url: callbackUrl });
