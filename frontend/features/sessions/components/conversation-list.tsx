"use client";
// The paged, searchable, grouped conversation list, kept virtual and driven by the keyboard.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useSearchParams, useParams } from "next/navigation";
import { useTranslation } from "react-i18next";
import { useVirtualizer } from "@tanstack/react-virtual";
import { Loader2, MessageSquare, SearchX } from "lucide-react";
import { resolveSessionId } from "@/shared/api/endpoints";
import { useSidebarStore } from "@/features/sessions/sidebar-store";
import { useSessionPages, useSessionSearch } from "@/features/sessions/api";
import {
  buildRows,
  displayTitle,
  estimateRowHeight,
  isServerSearch,
  nextFocus,
  visibleSessions,
  type Row,
} from "@/features/sessions/sidebar-utils";
import { useSessionActions } from "@/features/sessions/use-session-actions";
import { ConversationRow } from "@/features/sessions/components/conversation-row";
import { joinClassNames as cn } from "@/shared/utils";
import { Button } from "@/shared/ui/button";
import { Skeleton } from "@/shared/ui/primitives";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "@/shared/ui/dialog";

const rowKey = (row: Row) => (row.kind === "header" ? "h-" + row.label : row.session.id);

export function ConversationList() {
  const { t } = useTranslation("common");
  const params = useParams<{ id?: string }>();
  const search = useSearchParams();
  const currentId = resolveSessionId(params?.id ?? null, search.get("sessionId"));
  const searchQuery = useSidebarStore((s) => s.searchQuery);
  const list = useSessionPages();
  const searchResult = useSessionSearch(searchQuery);
  const scroller = useRef<HTMLDivElement>(null);
  const [focused, setFocused] = useState(-1);
  const [editing, setEditing] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<{ id: string; title: string } | null>(null);
  const fallbackTitle = t("newConversation");

  const loaded = useMemo(() => list.data?.pages.flat(), [list.data]);
  const serverSearch = isServerSearch(searchQuery);
  const items = useMemo(
    () => visibleSessions(loaded, searchQuery, serverSearch ? searchResult.data : undefined, fallbackTitle),
    [loaded, searchQuery, serverSearch, searchResult.data, fallbackTitle],
  );
  const rows = useMemo(() => buildRows(items), [items]);
  const { open, onHover, onLeave, rename, onExport, deleteWithUndo } = useSessionActions({ currentId, loaded, items, fallbackTitle });
  const onCommit = useCallback(
    (id: string, value: string) => {
      setEditing(null);
      rename(id, value);
    },
    [rename],
  );
  const confirmDelete = () => {
    if (!confirm) return;
    deleteWithUndo(confirm.id);
    setConfirm(null);
  };

  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: (i) => estimateRowHeight(rows[i], i),
    // Sizes are remembered per row, not per position: a new, renamed or deleted conversation
    // moves rows to other positions, and a position's old size would overlap or gap them; a
    // row whose own content changes is measured again by the virtualizer's resize observer.
    getItemKey: (i) => rowKey(rows[i]),
    overscan: 10,
  });


  useEffect(() => setFocused(-1), [rows.length]);

  // Infinite scroll, off during a server search.
  const { hasNextPage, isFetchingNextPage, fetchNextPage } = list;
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const onScroll = () => {
      if (el.scrollHeight - el.scrollTop - el.clientHeight >= 200) return;
      if (!hasNextPage || isFetchingNextPage || serverSearch) return;
      void fetchNextPage();
    };
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => el.removeEventListener("scroll", onScroll);
  }, [hasNextPage, isFetchingNextPage, serverSearch, fetchNextPage]);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if ((e.target as HTMLElement).tagName === "INPUT") return;
    const next = nextFocus(rows, focused, e.key);
    if (next === null) return;
    e.preventDefault();
    setFocused(next);
    virtualizer.scrollToIndex(next, { align: "auto" });
    requestAnimationFrame(() => {
      const row = rows[next];
      if (row.kind !== "session") return;
      scroller.current?.querySelector<HTMLElement>(`[data-row-id="${CSS.escape(row.session.id)}"]`)?.focus();
    });
  };

  const showSkeleton = (!loaded && (list.isLoading || list.isError)) || (serverSearch && searchResult.isFetching && !searchResult.data);

  return (
    <div
      ref={scroller}
      role="listbox"
      aria-label={t("conversationList")}
      tabIndex={0}
      onKeyDown={onKeyDown}
      data-testid="conversation-list"
      className="absolute inset-0 overflow-y-auto outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-ring"
    >
      {showSkeleton ? (
        <div className="flex flex-col gap-2 px-3 py-2">
          {Array.from({ length: 12 }, (_, i) => (
            <Skeleton key={i} className="h-10" />
          ))}
        </div>
      ) : rows.length === 0 ? (
        <div className="flex flex-col items-center gap-2 px-4 py-10 text-center text-sm text-fg-tertiary">
          {searchQuery ? (
            <>
              <SearchX className="size-6" />
              {t("noMatchingConversations")}
            </>
          ) : (
            <>
              <MessageSquare className="size-6" />
              <div>{t("noConversationsYet")}</div>
              <div className="text-xs">{t("noConversationsHint")}</div>
            </>
          )}
        </div>
      ) : (
        <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
          {virtualizer.getVirtualItems().map((v) => {
            const row: Row = rows[v.index];
            return (
              <div
                key={rowKey(row)}
                ref={virtualizer.measureElement}
                data-index={v.index}
                className="absolute left-0 w-full"
                style={{ transform: `translateY(${v.start}px)`, zIndex: rows.length - v.index }}
              >
                {row.kind === "header" ? (
                  <div
                    className={cn(
                      "px-5 pb-1 text-[11px] font-semibold uppercase tracking-wider text-fg-tertiary",
                      v.index === 0 ? "pt-0" : "pt-2",
                    )}
                  >
                    {t(row.label)}
                  </div>
                ) : (
                  <ConversationRow
                    session={row.session}
                    snippet={row.snippet}
                    current={row.session.id === currentId}
                    editing={editing === row.session.id}
                    focused={focused === v.index}
                    onOpen={open}
                    onRename={setEditing}
                    onCommit={onCommit}
                    onCancelEdit={() => setEditing(null)}
                    onExport={onExport}
                    onDelete={(s) => setConfirm({ id: s.id, title: displayTitle(s, fallbackTitle) })}
                    onHover={onHover}
                    onLeave={onLeave}
                    fallbackTitle={fallbackTitle}
                  />
                )}
              </div>
            );
          })}
        </div>
      )}
      {list.isFetchingNextPage && (
        <div className="flex justify-center py-2">
          <Loader2 className="size-4 animate-spin text-fg-tertiary" />
        </div>
      )}
      <Dialog open={!!confirm} onOpenChange={(o) => !o && setConfirm(null)}>
        <DialogContent className="max-w-sm">
          <DialogHeader>
            <DialogTitle>{t("deleteConversation")}</DialogTitle>
            <DialogDescription>{t("deleteConversationDesc", { title: confirm?.title ?? "" })}</DialogDescription>
          </DialogHeader>
          <div className="mt-4 flex justify-end gap-2">
            <Button size="sm" variant="outline" onClick={() => setConfirm(null)}>
              {t("cancel")}
            </Button>
            <Button size="sm" variant="destructive" onClick={confirmDelete}>
              {t("delete")}
            </Button>
          </div>
        </DialogContent>
      </Dialog>
    </div>
  );
}
