"use client";
// The paged, searchable, grouped conversation list with rename, PDF export and delete with undo.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useRouter, useSearchParams, useParams } from "next/navigation";
import { useTranslation } from "react-i18next";
import { useQueryClient } from "@tanstack/react-query";
import { useVirtualizer } from "@tanstack/react-virtual";
import { toast } from "sonner";
import { FileDown, Folder, Loader2, MessageSquare, MoreHorizontal, Pencil, SearchX, Trash2 } from "lucide-react";
import { chatPath, queryKeys, resolveSessionId } from "@/shared/api/endpoints";
import { useSidebarStore } from "@/features/sessions/sidebar-store";
import {
  deleteSession,
  exportSessionPdf,
  readLatestMessages,
  renameSession,
  useSessionPages,
  useSessionSearch,
  type SessionPages,
} from "@/features/sessions/api";
import {
  buildRows,
  displayTitle,
  estimateRowHeight,
  isServerSearch,
  nextFocus,
  removeSession,
  renameValue,
  restoreSession,
  visibleSessions,
  type RemovedSession,
  type Row,
} from "@/features/sessions/sidebar-utils";
import { folderLabel } from "@/features/composer";
import type { SessionRecord } from "@/shared/types";
import { joinClassNames as cn } from "@/shared/utils";
import { Button } from "@/shared/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogHeader,
  DialogTitle,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
  Skeleton,
} from "@/shared/ui/primitives";

interface Pending {
  removed: RemovedSession<SessionRecord> | null;
  timer: ReturnType<typeof setTimeout>;
}

const rowKey = (row: Row) => (row.kind === "header" ? "h-" + row.label : row.session.id);

const RowView = memo(function RowView({
  session,
  snippet,
  current,
  editing,
  focused,
  onOpen,
  onRename,
  onCommit,
  onCancelEdit,
  onExport,
  onDelete,
  onHover,
  onLeave,
  fallbackTitle,
}: {
  session: SessionRecord;
  snippet: string | null;
  current: boolean;
  editing: boolean;
  focused: boolean;
  onOpen(id: string): void;
  onRename(id: string): void;
  onCommit(id: string, value: string): void;
  onCancelEdit(): void;
  onExport(s: SessionRecord): void;
  onDelete(s: SessionRecord): void;
  onHover(id: string): void;
  onLeave(): void;
  fallbackTitle: string;
}) {
  const { t } = useTranslation("common");
  const [menuOpen, setMenuOpen] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  const title = displayTitle(session, fallbackTitle);
  const folder = folderLabel(session.directory);
  useEffect(() => {
    if (!editing) return;
    done.current = false;
    const id = requestAnimationFrame(() => {
      input.current?.focus();
      input.current?.select();
    });
    return () => cancelAnimationFrame(id);
  }, [editing]);
  const commit = () => {
    if (done.current) return;
    done.current = true;
    onCommit(session.id, input.current?.value ?? "");
  };
  return (
    <div
      role="option"
      aria-selected={current}
      tabIndex={focused ? 0 : -1}
      data-row-id={session.id}
      data-testid="conversation-row"
      onClick={() => !editing && onOpen(session.id)}
      onKeyDown={(e) => {
        if (e.key === "Enter" && !editing && e.target === e.currentTarget) onOpen(session.id);
      }}
      onMouseEnter={() => onHover(session.id)}
      onMouseLeave={onLeave}
      className={cn(
        "group relative mx-2 mb-0.5 cursor-pointer rounded-lg px-3 py-2 text-[13px] outline-none",
        current
          ? "bg-sidebar-active text-fg-primary"
          : "text-fg-secondary hover:bg-sidebar-hover hover:text-fg-primary",
        editing && "ring-1 ring-brand",
        focused && "ring-1 ring-ring",
      )}
    >
      {current && <span className="absolute left-0 top-1/2 h-4 w-0.5 -translate-y-1/2 rounded-full bg-fg-primary" />}
      <div className="pr-7">
        {editing ? (
          <input
            ref={input}
            defaultValue={title}
            onClick={(e) => e.stopPropagation()}
            onKeyDown={(e) => {
              e.stopPropagation();
              if (e.key === "Enter") commit();
              else if (e.key === "Escape") {
                done.current = true;
                onCancelEdit();
              }
            }}
            onBlur={commit}
            className="w-full border-0 border-b border-brand bg-transparent outline-none"
          />
        ) : (
          <div className="truncate">{title}</div>
        )}
        {snippet ? (
          <div className="mt-0.5 truncate text-[11px] text-fg-tertiary">…{snippet}…</div>
        ) : folder ? (
          <div className="mt-0.5 flex items-center gap-1 truncate text-[11px] text-fg-tertiary">
            <Folder className="size-3 shrink-0" />
            <span className="truncate">{folder}</span>
          </div>
        ) : null}
      </div>
      {!editing && (
        <DropdownMenu open={menuOpen} onOpenChange={setMenuOpen}>
          <DropdownMenuTrigger asChild>
            <button
              aria-label={t("moreOptions")}
              // Only the current or keyboard-focused row's menu is a Tab stop; the others show on hover.
              tabIndex={current || focused || menuOpen ? 0 : -1}
              onClick={(e) => e.stopPropagation()}
              className={cn(
                "absolute right-1.5 top-1/2 flex size-7 -translate-y-1/2 items-center justify-center rounded-md transition-opacity duration-150 hover:bg-surface-tertiary",
                current || menuOpen ? "opacity-100" : "opacity-0 group-hover:opacity-100 group-focus-within:opacity-100 focus-visible:opacity-100",
              )}
            >
              <MoreHorizontal className="size-4" />
            </button>
          </DropdownMenuTrigger>
          <DropdownMenuContent align="end" className="w-44" onClick={(e) => e.stopPropagation()}>
            <DropdownMenuItem onSelect={() => onRename(session.id)}>
              <Pencil />
              {t("rename")}
            </DropdownMenuItem>
            <DropdownMenuItem onSelect={() => onExport(session)}>
              <FileDown />
              {t("exportPdf")}
            </DropdownMenuItem>
            <DropdownMenuSeparator />
            <DropdownMenuItem className="text-destructive" onSelect={() => onDelete(session)}>
              <Trash2 />
              {t("delete")}
            </DropdownMenuItem>
          </DropdownMenuContent>
        </DropdownMenu>
      )}
    </div>
  );
});

export function ConversationList() {
  const { t } = useTranslation("common");
  const router = useRouter();
  const params = useParams<{ id?: string }>();
  const search = useSearchParams();
  const queryClient = useQueryClient();
  const currentId = resolveSessionId(params?.id ?? null, search.get("sessionId"));
  const searchQuery = useSidebarStore((s) => s.searchQuery);
  const list = useSessionPages();
  const searchResult = useSessionSearch(searchQuery);
  const scroller = useRef<HTMLDivElement>(null);
  const [focused, setFocused] = useState(-1);
  const [editing, setEditing] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<{ id: string; title: string } | null>(null);
  const pending = useRef<Map<string, Pending>>(new Map());
  const hoverTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const fallbackTitle = t("newConversation");

  const loaded = useMemo(() => list.data?.pages.flat(), [list.data]);
  const serverSearch = isServerSearch(searchQuery);
  const items = useMemo(
    () => visibleSessions(loaded, searchQuery, serverSearch ? searchResult.data : undefined, fallbackTitle),
    [loaded, searchQuery, serverSearch, searchResult.data, fallbackTitle],
  );
  const rows = useMemo(() => buildRows(items), [items]);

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

  const onCommit = useCallback(
    (id: string, value: string) => {
      setEditing(null);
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

  const confirmDelete = () => {
    if (!confirm) return;
    const { id } = confirm;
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
    setConfirm(null);
  };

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
                  <RowView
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
