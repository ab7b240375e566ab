// What the conversation list does with a conversation: open it, read it ahead on hover, rename,
// export as PDF, and delete it after five seconds unless the user undoes it.
import { useCallback, useEffect, useRef } from "react";
import { useRouter } from "next/navigation";
import { useTranslation } from "react-i18next";
import { useQueryClient } from "@tanstack/react-query";
import { toast } from "@/shared/ui/toast";
import { chatPath, queryKeys } from "@/shared/api/endpoints";
import {
  deleteSession,
  exportSessionPdf,
  readLatestMessages,
  renameSession,
  type SessionPages,
} from "@/features/sessions/api";
import {
  displayTitle,
  removeSession,
  renameValue,
  restoreSession,
  type RemovedSession,
  type SearchHit,
} from "@/features/sessions/sidebar-utils";
import type { SessionRecord } from "@/shared/types";

interface Pending {
  removed: RemovedSession<SessionRecord> | null;
  timer: ReturnType<typeof setTimeout>;
}

export function useSessionActions({
  currentId,
  loaded,
  items,
  fallbackTitle,
}: {
  currentId: string | null;
  loaded: SessionRecord[] | undefined;
  items: SearchHit[];
  fallbackTitle: string;
}) {
  const { t } = useTranslation("common");
  const router = useRouter();
  const queryClient = useQueryClient();
  const pending = useRef<Map<string, Pending>>(new Map());
  const hoverTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // A pending deletion never reaches the backend once the list is gone.
  useEffect(() => {
    const slots = pending.current;
    return () => {
      for (const p of slots.values()) clearTimeout(p.timer);
      slots.clear();
      if (hoverTimer.current) clearTimeout(hoverTimer.current);
    };
  }, []);

  const open = useCallback((id: string) => router.push(chatPath(id)), [router]);

  const onHover = useCallback(
    (id: string) => {
      if (hoverTimer.current) clearTimeout(hoverTimer.current);
      hoverTimer.current = setTimeout(() => {
        const key = queryKeys.messages.list(id);
        if (queryClient.getQueryData(key)) return;
        void queryClient.prefetchQuery({
          queryKey: key,
          queryFn: () => readLatestMessages(id),
          staleTime: 60_000,
        });
      }, 150);
    },
    [queryClient],
  );
  const onLeave = useCallback(() => {
    if (hoverTimer.current) clearTimeout(hoverTimer.current);
  }, []);

  const rename = useCallback(
    (id: string, value: string) => {
      const s = loaded?.find((x) => x.id === id) ?? items.find((h) => h.session.id === id)?.session;
      const title = renameValue(value, s ? displayTitle(s, fallbackTitle) : "");
      if (!title) return;
      renameSession(id, title)
        .then(() => queryClient.invalidateQueries({ queryKey: queryKeys.sessions.all }))
        .catch(() => {});
    },
    [loaded, items, fallbackTitle, queryClient],
  );

  const onExport = useCallback(
    (s: SessionRecord) => {
      exportSessionPdf(s.id, displayTitle(s, fallbackTitle) + ".pdf").catch((err) => {
        console.error("PDF export failed:", err);
        toast.error(t("failedExportPdf"));
      });
    },
    [fallbackTitle, t],
  );

  const deleteWithUndo = (id: string) => {
    const key = queryKeys.sessions.all;
    const before = queryClient.getQueryData<SessionPages>(key);
    let removed: RemovedSession<SessionRecord> | null = null;
    if (before) {
      const cut = removeSession(before.pages, id);
      removed = cut.removed;
      if (removed) queryClient.setQueryData<SessionPages>(key, { ...before, pages: cut.pages });
    }
    if (id === currentId) router.push("/c/new");
    // One slot per conversation, so an Undo restores exactly its own row.
    const old = pending.current.get(id);
    if (old) clearTimeout(old.timer);
    const timer = setTimeout(() => {
      pending.current.delete(id);
      deleteSession(id)
        .then(() => queryClient.invalidateQueries({ queryKey: key }))
        .catch(() => {});
    }, 5000);
    pending.current.set(id, { removed, timer });
    toast(t("conversationDeleted"), {
      duration: 5000,
      action: {
        label: t("undo"),
        onClick: () => {
          const slot = pending.current.get(id);
          if (!slot) return;
          clearTimeout(slot.timer);
          pending.current.delete(id);
          const now = queryClient.getQueryData<SessionPages>(key);
          if (slot.removed && now) queryClient.setQueryData<SessionPages>(key, { ...now, pages: restoreSession(now.pages, slot.removed) });
        },
      },
    });
  };

  return { open, onHover, onLeave, rename, onExport, deleteWithUndo };
}
