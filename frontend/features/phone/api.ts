// What the phone asks of the desktop beyond the chat and session routes.
import { api } from "@/shared/api/client";
import { API } from "@/shared/api/endpoints";
import type { ModelRecord } from "@/shared/types";

export const readModels = () => api.get<ModelRecord[]>(API.MODELS);

/** The model access the desktop offers a phone, and the one it prefers. */
export const readProviderInfo = () => api.get<{ providers: string[]; primary: string | null }>(API.REMOTE.PROVIDER_INFO);
