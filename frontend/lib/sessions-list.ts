"use client";
// The paged conversation list and the title search, shared by every list instance.
import { useEffect, useState } from "react";
import { useInfiniteQuery, useQuery, type InfiniteData } from "@tanstack/react-query";
import { api, buildApiUrl } from "@/lib/api/client";
import { API, queryKeys } from "@/lib/endpoints";
import { IS_DESKTOP, desktopAPI } from "@/lib/desktop";
import type { SessionRecord } from "@/lib/types";
import { fileNameFromDisposition, isServerSearch, type SearchHit } from "@/lib/chat-ui/sidebar-utils";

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
  const url = buildApiUrl(API.SESSIONS.EXPORT_PDF(sessionId));
  if (IS_DESKTOP) {
    await desktopAPI.downloadAndSave(url, defaultName);
    return;
  }
  const res = await fetch(url);
  if (!res.ok) {
    let detail = res.statusText;
    try {
      const body = await res.json();
      if (body && typeof body.detail === "string") detail = body.detail;
    } catch {
      // not JSON
    }
    console.error("PDF export failed:", res.status, res.statusText, detail);
    throw new Error(`PDF export failed: ${detail}`);
  }
  const blob = await res.blob();
  saveBlob(blob, fileNameFromDisposition(res.headers.get("Content-Disposition"), defaultName));
}

export function saveBlob(blob: Blob, name: string): void {
  const href = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = href;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  URL.revokeObjectURL(href);
}
