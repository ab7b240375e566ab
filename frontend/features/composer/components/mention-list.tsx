"use client";
// The "@" list of workspace files matching what follows the "@", driven by the arrow keys.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { FileText, Loader2 } from "lucide-react";
import { searchWorkspaceFiles, type WorkspaceSearchResult } from "@/features/files";
import { joinClassNames as cn } from "@/shared/utils";

export function MentionList({
  query,
  folder,
  onSelect,
  onClose,
}: {
  query: string;
  folder: string;
  onSelect(r: WorkspaceSearchResult): void;
  onClose(): void;
}) {
  const { t } = useTranslation("chat");
  const [results, setResults] = useState<WorkspaceSearchResult[]>([]);
  const [searching, setSearching] = useState(true);
  const [active, setActive] = useState(0);
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    setSearching(true);
    const id = setTimeout(() => {
      searchWorkspaceFiles(folder, query)
        .then((r) => setResults(r ?? []))
        .catch(() => setResults([]))
        .finally(() => {
          setSearching(false);
          setActive(0);
        });
    }, 150);
    return () => clearTimeout(id);
  }, [query, folder]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "ArrowDown") setActive((i) => Math.min(i + 1, Math.max(0, results.length - 1)));
      else if (e.key === "ArrowUp") setActive((i) => Math.max(0, i - 1));
      else if (e.key === "Enter" || e.key === "Tab") {
        if (results[active]) onSelect(results[active]);
      } else if (e.key === "Escape") onClose();
      else return;
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [results, active, onSelect, onClose]);
  useEffect(() => {
    list.current?.querySelector<HTMLElement>(`[data-i="${active}"]`)?.scrollIntoView({ block: "nearest" });
  }, [active]);
  return (
    <div data-testid="mention-list" className="mb-2 overflow-hidden rounded-xl border border-line bg-surface-primary shadow-raised-lg">
      <div className="border-b border-line px-3 py-1.5 text-xs text-fg-tertiary">
        {query ? t("filesMatching", { query }) : t("workspaceFiles")}
      </div>
      <div ref={list} className="max-h-60 overflow-y-auto py-1">
        {searching && results.length === 0 ? (
          <div className="flex items-center gap-2 px-3 py-2 text-xs text-fg-tertiary">
            <Loader2 className="size-3 animate-spin" /> {t("searchingFiles")}
          </div>
        ) : results.length === 0 ? (
          <div className="px-3 py-2 text-xs text-fg-tertiary">{t("noFilesFound")}</div>
        ) : (
          results.map((r, i) => (
            <div
              key={r.absolute_path}
              data-i={i}
              onMouseEnter={() => setActive(i)}
              onMouseDown={(e) => {
                e.preventDefault();
                onSelect(r);
              }}
              className={cn("flex cursor-pointer items-center gap-2 px-3 py-1.5 text-sm", i === active && "bg-surface-secondary")}
            >
              <FileText className="size-4 shrink-0" />
              <span className="truncate">{r.name}</span>
              {r.relative_path !== r.name && (
                <span className="ml-auto max-w-[50%] truncate text-xs text-fg-tertiary">{r.relative_path}</span>
              )}
            </div>
          ))
        )}
      </div>
      <div className="flex gap-3 border-t border-line px-3 py-1 text-[10px] text-fg-tertiary">
        <span>{t("mentionNavigate")}</span>
        <span>{t("mentionSelect")}</span>
        <span>{t("mentionClose")}</span>
      </div>
    </div>
  );
}
