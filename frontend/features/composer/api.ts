// The composer's backend state: the workspace's search index and the conversation's folder.
import { useEffect, useRef } from "react";
import { useQuery } from "@tanstack/react-query";
import { api } from "@/shared/api/client";
import { API, queryKeys } from "@/shared/api/endpoints";

type IndexStatus = "not_indexed" | "indexing" | "indexed" | "error" | "unavailable";

/** Starts the workspace's search index once per folder and conversation; true while it is being built. */
export function useIndexStatus(workspace: string | null, sessionId: string | null | undefined) {
  const active = !!workspace && workspace !== "." && !!sessionId;
  const ws = workspace?.replace(/\\/g, "/") ?? "";
  const triggered = useRef(new Set<string>());
  useEffect(() => {
    if (!active) return;
    const key = `${ws}::${sessionId}`;
    if (triggered.current.has(key)) return;
    triggered.current.add(key);
    api.post(API.FTS.INDEX(ws, sessionId!)).catch(() => {});
  }, [active, ws, sessionId]);
  const q = useQuery({
    queryKey: queryKeys.indexStatus(`${ws}::${sessionId}`),
    queryFn: async (): Promise<IndexStatus> => {
      try {
        const r = await api.get<{ status: IndexStatus }>(API.FTS.INDEX(ws, sessionId!));
        return r.status;
      } catch {
        return "unavailable";
      }
    },
    enabled: active,
    staleTime: 0,
    retry: false,
    refetchInterval: (query) => {
      const s = query.state.data;
      return !s || s === "indexing" || s === "not_indexed" ? 1000 : false;
    },
  });
  const status: IndexStatus = q.data ?? (active ? "not_indexed" : "unavailable");
  return active && (status === "indexing" || status === "not_indexed");
}

export const setSessionDirectory = (sessionId: string, directory: string) =>
  api.patch(API.SESSIONS.DETAIL(sessionId), { directory });
