"use client";
// One conversation of the list: its title (or the rename field), folder or search snippet, and menu.
import { memo, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { FileDown, Folder, MoreHorizontal, Pencil, Trash2 } from "lucide-react";
import { displayTitle } from "@/features/sessions/sidebar-utils";
import { folderLabel } from "@/features/composer";
import type { SessionRecord } from "@/shared/types";
import { joinClassNames as cn } from "@/shared/utils";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/shared/ui/menu";

export const ConversationRow = memo(function ConversationRow({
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
