"use client";
// Comma- or tab-separated data as a table with search and sort, or its source.
import { useMemo, useState } from "react";
import { Code2, Download, Search, Table as TableIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { CopyButton, SourceBlock, Toolbar, ToolButton, saveBlob } from "@/features/artifacts/components/toolbar";
import type { PreviewProps } from "@/features/artifacts/components/previews/preview-props";
import { csvFileName, filterRows, nextSort, parseTable, sortRows, type Sort } from "@/features/artifacts/table";

export function TableView({ content, title }: PreviewProps) {
  const { t } = useTranslation("chat");
  const [source, setSource] = useState(false);
  const [search, setSearch] = useState("");
  const [sort, setSort] = useState<Sort | null>(null);
  const table = useMemo(() => parseTable(content), [content]);
  const shown = useMemo(() => sortRows(filterRows(table.rows, search), sort), [table, search, sort]);
  const columns = table.header.length;
  const searching = search.trim() !== "";

  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="table-view">
      <Toolbar label={source ? t("viewer.source") : t("viewer.table")}>
        {!source && (
          <label className="mr-1 flex h-7 max-w-[240px] items-center gap-1 rounded-md border border-line bg-surface-primary px-2 focus-within:ring-2 focus-within:ring-ring">
            <Search className="size-3.5 shrink-0 text-fg-tertiary" aria-hidden />
            <input
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              placeholder={t("viewer.search")}
              aria-label={t("viewer.search")}
              data-testid="table-search"
              className="w-full min-w-0 bg-transparent text-xs text-fg-primary outline-none placeholder:text-fg-tertiary"
            />
          </label>
        )}
        <CopyButton text={content} label={t("viewer.copyCsv")} successClass="text-success" />
        <ToolButton
          label={t("viewer.download")}
          testId="table-download"
          onClick={() => saveBlob(new Blob([content], { type: "text/csv;charset=utf-8" }), csvFileName(title))}
        >
          <Download />
        </ToolButton>
        <ToolButton label={source ? t("viewer.showTable") : t("viewer.showSource")} testId="preview-source-toggle" onClick={() => setSource((s) => !s)}>
          {source ? <TableIcon /> : <Code2 />}
        </ToolButton>
      </Toolbar>
      {source ? (
        <SourceBlock text={content} />
      ) : columns === 0 ? (
        <div className="flex flex-1 items-center justify-center text-sm text-fg-tertiary">{t("viewer.noData")}</div>
      ) : (
        <>
          <div className="min-h-0 flex-1 overflow-auto bg-white">
            <table className="csv-table" data-testid="csv-table">
              <thead>
                <tr>
                  {table.header.map((h, i) => (
                    <th
                      key={i}
                      tabIndex={0}
                      aria-sort={sort?.column === i ? (sort.direction === "asc" ? "ascending" : "descending") : undefined}
                      className="cursor-pointer focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-ring"
                      onClick={() => setSort((s) => nextSort(s, i))}
                      onKeyDown={(e) => {
                        if (e.key === "Enter" || e.key === " ") {
                          e.preventDefault();
                          setSort((s) => nextSort(s, i));
                        }
                      }}
                    >
                      {h}
                      {sort?.column === i ? (sort.direction === "asc" ? " ▲" : " ▼") : ""}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {shown.length === 0 ? (
                  <tr>
                    <td colSpan={columns} className="text-center text-fg-tertiary">
                      {t("viewer.noMatches")}
                    </td>
                  </tr>
                ) : (
                  shown.map((row, r) => (
                    <tr key={r}>
                      {table.header.map((_, c) => (
                        <td key={c}>{row[c] ?? ""}</td>
                      ))}
                    </tr>
                  ))
                )}
              </tbody>
            </table>
          </div>
          <div className="shrink-0 border-t border-line px-3 py-1 text-xs text-fg-tertiary" data-testid="table-footer">
            {searching
              ? t("viewer.showingRows", { shown: shown.length, rows: table.rows.length, columns })
              : t("viewer.rowsColumns", { rows: table.rows.length, columns })}
          </div>
        </>
      )}
    </div>
  );
}
