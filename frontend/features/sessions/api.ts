"use client";
// The paged conversation list and the title search, shared by every list instance.
import { useEffect, useState } from "react";
import { useInfiniteQuery, useQuery, type InfiniteData } from "@tanstack/react-query";
import { ApiError, api, buildApiUrl, errorDetail } from "@/shared/api/client";
import { API, queryKeys } from "@/shared/api/endpoints";
import { IS_DESKTOP, desktopAPI } from "@/shared/desktop";
import type { MessagePage, MessagePages, SessionRecord } from "@/shared/types";
import { saveBlob } from "@/shared/download";
import { fileNameFromDisposition, isServerSearch, type SearchHit } from "@/features/sessions/sidebar-utils";

export const SESSION_PAGE = 50;
export type SessionPages = InfiniteData<SessionRecord[], number>;

export function useSessionPages() {
  return useInfiniteQuery({
    queryKey: queryKeys.sessions.all,
    initialPageParam: 0,
    queryFn: ({ pageParam }) => api.get<SessionRecord[]>(API.SESSIONS.LIST(SESSION_PAGE, pageParam)),
    getNextPageParam: (last, _all, lastParam) => (last.length === SESSION_PAGE ? lastParam + SESSION_PAGE : undefined),
    retry: 3,
    retryDelay: (n) => Math.min(1000 * 2 ** n, 5000),
    refetchOnReconnect: true,
    refetchInterval: (q) => (q.state.status === "error" ? 3000 : false),
  });
}

export function useDebounced<T>(value: T, ms: number): T {
  const [v, setV] = useState(value);
  useEffect(() => {
    const id = setTimeout(() => setV(value), ms);
    return () => clearTimeout(id);
  }, [value, ms]);
  return v;
}

export function useSessionSearch(text: string) {
  const debounced = useDebounced(text, 300);
  const enabled = isServerSearch(debounced);
  return useQuery({
    queryKey: queryKeys.sessions.search(debounced),
    queryFn: () => api.get<SearchHit[]>(API.SESSIONS.SEARCH(debounced, 20, 0)),
    enabled,
    retry: false,
  });
}

/** Saves a conversation as PDF: through the shell's save dialog in the desktop, a download in a browser. */
export async function exportSessionPdf(sessionId: string, defaultName: string): Promise<void> {
  if (IS_DESKTOP) {
    await desktopAPI.downloadAndSave(buildApiUrl(API.SESSIONS.EXPORT_PDF(sessionId)), defaultName);
    return;
  }
  try {
    const { blob, disposition } = await api.download(API.SESSIONS.EXPORT_PDF(sessionId));
    saveBlob(blob, fileNameFromDisposition(disposition, defaultName));
  } catch (err) {
    const detail = errorDetail(err) ?? (err instanceof ApiError ? err.statusText : String(err));
    console.error("PDF export failed:", err instanceof ApiError ? err.status : "", detail);
    throw new Error(`PDF export failed: ${detail}`);
  }
}

export const listSessions = (limit: number, offset: number) => api.get<SessionRecord[]>(API.SESSIONS.LIST(limit, offset));

export const renameSession = (id: string, title: string) => api.patch(API.SESSIONS.DETAIL(id), { title });

export const deleteSession = (id: string) => api.delete(API.SESSIONS.DETAIL(id));

/** The newest page of a conversation's messages, as the conversation view caches it. */
export async function readLatestMessages(id: string): Promise<MessagePages> {
  return { pages: [await api.get<MessagePage>(API.MESSAGES.LIST(id, 50, -1))], pageParams: [{ offset: -1, limit: 50 }] };
}
