// The usage statistics of the last days.
import { api } from "@/shared/api/client";
import { API } from "@/shared/api/endpoints";
import type { UsageStats } from "@/features/usage/format";

export const readUsage = (days: number) => api.get<UsageStats>(`${API.USAGE}?days=${days}`);
