"use client";
// The model picker's list: search, sorting, groups, scores and prices, driven by the keyboard from
// the search field. It loads with the picker's first opening.
import { useEffect, useMemo, useRef, useState } from "react";
import Link from "next/link";
import { useTranslation } from "react-i18next";
import { Check, Star } from "lucide-react";
import { MODEL_ACCESS_PATH } from "@/shared/api/endpoints";
import {
  SORT_KEYS,
  formatPrice,
  fuzzyScore,
  groupModels,
  isFreeModel,
  pickerMove,
  priceCents,
  scoreEntryFor,
  type ScoreEntry,
  type SortKey,
} from "@/features/conversation/model-picker";
import type { ModelRecord } from "@/shared/types";
import { joinClassNames as cn } from "@/shared/utils";
import { Button } from "@/shared/ui/button";
import { Skeleton, Tooltip, TooltipContent, TooltipTrigger } from "@/shared/ui/primitives";

function ModelRow({
  model,
  selected,
  score,
  sortKey,
  onSelect,
  active = false,
  id,
}: {
  model: ModelRecord;
  selected: boolean;
  /** highlighted by the arrow keys of the search field */
  active?: boolean;
  id?: string;
  score: ScoreEntry | null;
  sortKey: SortKey;
  onSelect(): void;
}) {
  const { t } = useTranslation("common");
  const input = formatPrice(priceCents(model.pricing?.prompt ?? 0));
  const output = formatPrice(priceCents(model.pricing?.completion ?? 0));
  const priceLines = [`${t("inputPrice")}: ${input}`, `${t("outputPrice")}: ${output}`];
  const scoreLines = [
    ...(score && score.arenaScore > 0 ? [t("scoreIntelligence", { n: score.arenaScore })] : []),
    ...(score && score.popularityRank > 0 ? [t("scorePopularity", { n: score.popularityRank })] : []),
  ];
  let badge: React.ReactNode;
  if (model.provider_id === "openai-subscription") badge = <span className="text-[10px] font-semibold uppercase text-brand">{t("badgeIncluded")}</span>;
  else if (isFreeModel(model)) badge = <span className="text-[10px] font-semibold uppercase text-success">{t("badgeFree")}</span>;
  else {
    const scoreText =
      sortKey === "quality" && score && score.arenaScore > 0
        ? String(score.arenaScore)
        : sortKey === "popular" && score && score.popularityRank > 0
          ? `#${score.popularityRank}`
          : null;
    const lines = scoreText ? [...scoreLines, ...priceLines] : [...priceLines, ...scoreLines];
    badge = (
      <Tooltip delayDuration={300}>
        <TooltipTrigger asChild>
          <span className="font-mono text-[11px] text-fg-tertiary">{scoreText ?? input}</span>
        </TooltipTrigger>
        <TooltipContent side="right" className="whitespace-pre">
          {lines.join("\n")}
        </TooltipContent>
      </Tooltip>
    );
  }
  return (
    <Button variant="row"
      id={id}
      role="option"
      aria-selected={selected}
      tabIndex={-1}
      onClick={onSelect}
      data-testid="model-row"
      data-active={active || undefined}
      className={cn("flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm hover:bg-surface-secondary", active && "bg-surface-secondary")}
    >
      <Check className={cn("size-4 shrink-0", selected ? "opacity-100" : "opacity-0")} />
      <span className="min-w-0 flex-1 truncate">{model.name}</span>
      {badge}
    </Button>
  );
}

export function ModelList({
  models,
  selected,
  activeProvider,
  isLoading,
  noAccess,
  query,
  setQuery,
  sortKey,
  setSortKey,
  choose,
  close,
}: {
  models: ModelRecord[];
  selected: string | null;
  activeProvider: string | null;
  isLoading: boolean;
  noAccess: boolean;
  query: string;
  setQuery(q: string): void;
  sortKey: SortKey;
  setSortKey(k: SortKey): void;
  choose(id: string): void;
  close(): void;
}) {
  const { t } = useTranslation("common");
  const scores = useMemo(() => new Map(models.map((m) => [m.id, scoreEntryFor(m.name)])), [models]);
  const groups = useMemo(() => {
    const g = groupModels(models, sortKey, activeProvider);
    if (!query.trim()) return g;
    const match = (m: ModelRecord) => fuzzyScore(m.name, query) > 0;
    const rank = (list: ModelRecord[]) =>
      list.filter(match).sort((a, b) => fuzzyScore(b.name, query) - fuzzyScore(a.name, query));
    return { pinned: g.pinned && match(g.pinned) ? g.pinned : null, paid: rank(g.paid), free: rank(g.free) };
  }, [models, sortKey, activeProvider, query]);
  const empty = !groups.pinned && groups.paid.length === 0 && groups.free.length === 0;
  // The rows in the order shown, for the arrow keys of the search field.
  const shown = useMemo(
    () => [...(groups.pinned ? [groups.pinned] : []), ...(sortKey !== "free" ? groups.paid : []), ...groups.free],
    [groups, sortKey],
  );
  const [active, setActive] = useState(() => (query.trim() ? 0 : -1));
  const listbox = useRef<HTMLDivElement>(null);
  // Opened (mounted) or searched anew: the first match is highlighted while there is a query.
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    setActive(query.trim() ? 0 : -1);
  }, [query, sortKey]);
  useEffect(() => {
    if (active >= 0) listbox.current?.querySelector(`[data-row="${active}"]`)?.scrollIntoView({ block: "nearest" });
  }, [active]);
  const rowId = (i: number) => `model-option-${i}`;
  const indexOf = (m: ModelRecord) => shown.indexOf(m);
  const modelRows = (models: ModelRecord[]) =>
    models.map((m) => (
      <div key={m.id} data-row={indexOf(m)}>
        <ModelRow
          id={rowId(indexOf(m))}
          active={indexOf(m) === active}
          model={m}
          selected={m.id === selected}
          score={scores.get(m.id) ?? null}
          sortKey={sortKey}
          onSelect={() => choose(m.id)}
        />
      </div>
    ));
  const onSearchKey = (e: React.KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      const m = shown[active] ?? (shown.length === 1 ? shown[0] : undefined);
      if (!m) return;
      e.preventDefault();
      choose(m.id);
      return;
    }
    const next = pickerMove(active, e.key, shown.length);
    if (next === null) return;
    e.preventDefault();
    setActive(next);
  };

  return (
    <>
    <input
      autoFocus
      role="combobox"
      aria-expanded
      aria-controls="model-listbox"
      aria-activedescendant={active >= 0 ? rowId(active) : undefined}
      aria-label={t("searchModels")}
      data-testid="model-search"
      value={query}
      onKeyDown={onSearchKey}
      onChange={(e) => setQuery(e.target.value)}
      placeholder={t("searchModels")}
      className="w-full border-b border-line bg-transparent px-3 py-2 text-sm outline-none"
    />
    <div className="flex items-center gap-1 border-b border-line px-2 py-1.5 text-xs">
      <span className="mr-1 text-fg-tertiary">{t("sortBy")}</span>
      {SORT_KEYS.map((k) => (
        <Button variant="row"
          key={k}
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => setSortKey(k)}
          className={cn("rounded px-1.5 py-0.5", k === sortKey ? "bg-surface-tertiary text-fg-primary" : "text-fg-secondary")}
        >
          {t(k)}
        </Button>
      ))}
    </div>
    <div ref={listbox} id="model-listbox" role="listbox" className="max-h-[300px] overflow-y-auto p-1">
      {isLoading ? (
        <Skeleton className="m-2 h-6" />
      ) : noAccess ? (
        <div className="space-y-2 px-3 py-4 text-center text-sm" data-testid="no-model-access">
          <p className="text-fg-secondary">{t("noModelAccessHint")}</p>
          <Link href={MODEL_ACCESS_PATH} onClick={close} className="font-medium text-brand underline-offset-4 hover:underline">
            {t("setUpModelAccess")}
          </Link>
        </div>
      ) : empty ? (
        <div className="px-3 py-4 text-center text-sm text-fg-tertiary">{t("noModelFound")}</div>
      ) : (
        <>
          {groups.pinned && (
            <Button variant="row"
              id={rowId(0)}
              role="option"
              aria-selected={selected === groups.pinned.id}
              tabIndex={-1}
              data-row={0}
              onClick={() => choose(groups.pinned!.id)}
              className={cn(
                "flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm font-bold hover:bg-surface-secondary",
                active === 0 && "bg-surface-secondary",
              )}
            >
              <Check className={cn("size-4", selected === groups.pinned.id ? "opacity-100" : "opacity-0")} />
              <Star className="size-3.5 fill-current" />
              <span className="flex-1 truncate">{groups.pinned.name}</span>
              <span className="text-[10px] font-semibold uppercase text-success">{t("badgeFree")}</span>
            </Button>
          )}
          {sortKey !== "free" && groups.paid.length > 0 && (
            <>
              {groups.free.length > 0 && <div className="px-2 pb-1 pt-2 text-[11px] font-semibold text-fg-tertiary">{t("premium")}</div>}
              {modelRows(groups.paid)}
            </>
          )}
          {groups.free.length > 0 && (
            <>
              <div className="px-2 pb-1 pt-2 text-[11px] font-semibold text-fg-tertiary">{t("free")}</div>
              {modelRows(groups.free)}
            </>
          )}
        </>
      )}
    </div>
    </>
  );
}
