// Cached queries shared by the chat surface.
import { useCallback, useState } from "react";
import { keepPreviousData, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { api } from "@/shared/api/client";
import { API, queryKeys } from "@/shared/api/endpoints";
import { syncBackendAccount } from "@/shared/api/account-sync";
import { useSettingsStore } from "@/shared/stores/settings-store";
import type { MessagePage, MessagePages, ModelRecord, PageParam, SessionRecord } from "@/shared/types";

/** Every model the backend offers, once the account's tokens are handed over. */
export async function fetchModels(): Promise<ModelRecord[]> {
  await syncBackendAccount();
  return api.get<ModelRecord[]>(API.MODELS);
}

export function useModels() {
  return useQuery({
    queryKey: queryKeys.models,
    queryFn: fetchModels,
    staleTime: 300_000,
  });
}

const PROVIDER_IDS: Record<string, string> = {
  velmora: "openrouter",
  byok: "openrouter",
  chatgpt: "openai-subscription",
};

export function modelsOfProvider(models: ModelRecord[] | undefined, provider: string | null): ModelRecord[] {
  const id = provider ? PROVIDER_IDS[provider] : undefined;
  if (!models || !id) return [];
  return models.filter((m) => m.provider_id === id);
}

export function useProviderModels() {
  const models = useModels();
  const activeProvider = useSettingsStore((s) => s.activeProvider);
  return {
    data: modelsOfProvider(models.data, activeProvider),
    allModels: models.data,
    isLoading: models.isLoading,
    activeProvider,
  };
}

export function useSessionDetail(sessionId: string | null | undefined) {
  return useQuery({
    queryKey: queryKeys.sessions.detail(sessionId ?? ""),
    queryFn: () => api.get<SessionRecord>(API.SESSIONS.DETAIL(sessionId!)),
    enabled: !!sessionId,
    staleTime: 30_000,
  });
}

export const MESSAGE_PAGE_SIZE = 50;
const LATEST: PageParam = { offset: -1, limit: MESSAGE_PAGE_SIZE };

/** Parameters of the page just before `page`, or null when `page` starts at the first message. */
export function olderPageParam(page: MessagePage): PageParam | null {
  const o = page.offset;
  if (o <= 0) return null;
  const start = Math.max(0, o - MESSAGE_PAGE_SIZE);
  return { offset: start, limit: o - start };
}

function readPage(sessionId: string, p: PageParam) {
  return api.get<MessagePage>(API.MESSAGES.LIST(sessionId, p.limit, p.offset));
}

/**
 * Reads the latest page again and then as many older pages as were loaded, so new messages
 * appear and loaded history stays.
 */
export async function refreshMessagePages(
  sessionId: string,
  previous: MessagePages | undefined,
): Promise<MessagePages> {
  const wanted = Math.max(1, previous?.pages.length ?? 1);
  const latest = await readPage(sessionId, LATEST);
  const pages: MessagePage[] = [latest];
  const pageParams: PageParam[] = [LATEST];
  while (pages.length < wanted) {
    const p = olderPageParam(pages[0]);
    if (!p) break;
    pages.unshift(await readPage(sessionId, p));
    pageParams.unshift(p);
  }
  return { pages, pageParams };
}

/** Loads the page before the oldest loaded one into the cache; false when there is none. */
export async function loadOlderMessages(client: QueryClient, sessionId: string): Promise<boolean> {
  const key = queryKeys.messages.list(sessionId);
  const current = client.getQueryData<MessagePages>(key);
  if (!current || current.pages.length === 0) return false;
  const p = olderPageParam(current.pages[0]);
  if (!p) return false;
  const page = await readPage(sessionId, p);
  const now = client.getQueryData<MessagePages>(key) ?? current;
  client.setQueryData<MessagePages>(key, { pages: [page, ...now.pages], pageParams: [p, ...now.pageParams] });
  return true;
}

export function flattenMessages(data: MessagePages | undefined) {
  return data ? data.pages.flatMap((p) => p.messages) : [];
}

export function useMessages(sessionId: string | null | undefined) {
  const client = useQueryClient();
  const key = queryKeys.messages.list(sessionId ?? "");
  const query = useQuery({
    queryKey: key,
    queryFn: () => refreshMessagePages(sessionId!, client.getQueryData<MessagePages>(key)),
    enabled: !!sessionId,
    staleTime: 5000,
    refetchOnWindowFocus: true,
    placeholderData: keepPreviousData,
  });
  const [isFetchingPreviousPage, setFetchingPrevious] = useState(false);
  const data = query.data;
  const last = data?.pages[data.pages.length - 1];
  const hasPreviousPage = !query.isPlaceholderData && !!data?.pages[0] && olderPageParam(data.pages[0]) !== null;
  const fetchPreviousPage = useCallback(async () => {
    if (!sessionId || isFetchingPreviousPage) return;
    setFetchingPrevious(true);
    try {
      await loadOlderMessages(client, sessionId);
    } catch (err) {
      // the loaded pages stay as they were
      console.warn("[messages] failed to load older page:", err);
    } finally {
      setFetchingPrevious(false);
    }
  }, [client, sessionId, isFetchingPreviousPage]);
  return {
    messages: flattenMessages(data),
    total: last?.total ?? 0,
    isLoading: query.isLoading,
    hasPreviousPage,
    isFetchingPreviousPage,
    fetchPreviousPage,
  };
}
