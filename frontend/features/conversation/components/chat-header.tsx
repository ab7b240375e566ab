"use client";
// The bar above a chat: sidebar buttons, model picker, PDF export and context meter (phone: status and stop).
import { Button } from "@/shared/ui/button";
import { useEffect, useMemo, useRef, useState } from "react";
import Link from "next/link";
import { useRouter } from "next/navigation";
import { useTranslation } from "react-i18next";
import { ArrowLeft, Check, ChevronDown, Download, Info, ListTodo, Loader2, Square, SquarePen, Star } from "lucide-react";
import { isRemoteMode } from "@/shared/api/remote";
import { useMessages, useProviderModels } from "@/shared/api/queries";
import { useSettingsStore } from "@/shared/stores/settings-store";
import { exportSessionPdf, useSidebarStore } from "@/features/sessions";
import { abortStream, useChatStore } from "@/features/chat";
import { computeContextUsage, meterColor } from "@/features/conversation/context-usage";
import {
  SORT_KEYS,
  defaultModelId,
  formatPrice,
  fuzzyScore,
  groupModels,
  isFreeModel,
  pickerModels,
  pickerMove,
  priceCents,
  scoreEntryFor,
  triggerLabel,
  type ScoreEntry,
  type SortKey,
} from "@/features/conversation/model-picker";
import type { ModelRecord } from "@/shared/types";
import { joinClassNames as cn } from "@/shared/utils";
import { Logo, Popover, PopoverContent, PopoverTrigger, Skeleton, Tooltip, TooltipContent, TooltipTrigger, WithTooltip } from "@/shared/ui/primitives";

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

export function ModelPicker() {
  const { t } = useTranslation("common");
  const { data, isLoading, activeProvider } = useProviderModels();
  const selected = useSettingsStore((s) => s.selectedModel);
  const setSelectedModel = useSettingsStore((s) => s.setSelectedModel);
  const [open, setOpen] = useState(false);
  const [sortKey, setSortKey] = useState<SortKey>("popular");
  const [query, setQuery] = useState("");
  const models = useMemo(() => pickerModels(data), [data]);
  const scores = useMemo(() => new Map(models.map((m) => [m.id, scoreEntryFor(m.name)])), [models]);

  useEffect(() => {
    if (models.length === 0) return;
    if (selected && models.some((m) => m.id === selected)) return;
    const id = defaultModelId(models, activeProvider);
    if (id) setSelectedModel(id);
  }, [models, selected, activeProvider, setSelectedModel]);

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
  const [active, setActive] = useState(-1);
  const listbox = useRef<HTMLDivElement>(null);
  useEffect(() => setActive(query.trim() ? 0 : -1), [query, sortKey, open]);
  useEffect(() => {
    if (active >= 0) listbox.current?.querySelector(`[data-row="${active}"]`)?.scrollIntoView({ block: "nearest" });
  }, [active]);
  const rowId = (i: number) => `model-option-${i}`;
  const indexOf = (m: ModelRecord) => shown.indexOf(m);
  const choose = (id: string) => {
    setSelectedModel(id);
    setOpen(false);
  };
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
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button variant="row" data-testid="model-picker" className="flex max-w-[220px] items-center gap-1 rounded-md px-2 py-1 text-sm font-medium hover:bg-surface-secondary">
          <span className="truncate">{triggerLabel(models, selected)}</span>
          <ChevronDown className="size-3.5 shrink-0" />
        </Button>
      </PopoverTrigger>
      <PopoverContent align="start" className="w-[360px] p-0">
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
      </PopoverContent>
    </Popover>
  );
}

export function ContextMeter({ sessionId }: { sessionId: string }) {
  const { t } = useTranslation("chat");
  const { messages } = useMessages(sessionId);
  const usage = useMemo(() => computeContextUsage(messages), [messages]);
  if (usage.totalTokens === 0) return null;
  const pct = Math.round(usage.percentage);
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <Button variant="row" data-testid="context-meter" className="flex items-center gap-1.5 rounded-md px-2 py-1 text-xs text-fg-secondary hover:bg-surface-secondary">
          {usage.hasCompaction && <Info className="size-3.5 text-warning" />}
          <span>{pct}%</span>
          <span className="h-1 w-12 rounded-full bg-surface-tertiary">
            <span className="block h-1 rounded-full transition-[width] duration-300" style={{ width: `${usage.percentage}%`, background: meterColor(usage.percentage) }} />
          </span>
        </Button>
      </TooltipTrigger>
      <TooltipContent side="bottom" align="end" sideOffset={8}>
        <div className="font-medium">{t("contextUsage")}</div>
        <div>{t("contextPercent", { percent: pct })}</div>
        {usage.hasCompaction && <div className="text-warning">⚠ {t("contextCompressed")}</div>}
      </TooltipContent>
    </Tooltip>
  );
}

function ExportButton({ sessionId }: { sessionId: string }) {
  const { t } = useTranslation("chat");
  const [busy, setBusy] = useState(false);
  return (
    <WithTooltip label={t("export")}>
      <Button variant="row"
        aria-label={t("export")}
        disabled={busy}
        onClick={() => {
          setBusy(true);
          exportSessionPdf(sessionId, "conversation.pdf")
            .catch((err) => console.error("PDF export error:", err))
            .finally(() => setBusy(false));
        }}
        className="flex size-8 items-center justify-center rounded-md hover:bg-surface-secondary disabled:opacity-50"
      >
        {busy ? <Loader2 className="size-4 animate-spin" /> : <Download className="size-4" />}
      </Button>
    </WithTooltip>
  );
}

export function ChatHeader({ sessionId }: { sessionId?: string | null }) {
  const { t } = useTranslation("common");
  const router = useRouter();
  const remote = useRef(isRemoteMode()).current;
  const collapsed = useSidebarStore((s) => s.isCollapsed);
  const toggle = useSidebarStore((s) => s.toggle);
  const { messages } = useMessages(sessionId);
  const isGenerating = useChatStore((s) => s.isGenerating);
  const parts = useChatStore((s) => s.streamingParts);
  const streamId = useChatStore((s) => s.streamId);
  const last = parts[parts.length - 1];
  const remoteStatus = t(parts.length === 0 ? "phone.starting" : last.type === "tool" && last.state.status === "running" ? "phone.usingTools" : "phone.generating");
  return (
    <header data-testid="chat-header" className="flex h-[52px] shrink-0 items-center gap-1 bg-surface-primary/80 px-3 backdrop-blur-sm">
      {remote ? (
        <Button variant="ghost" size="icon" aria-label={t("back")} onClick={() => router.push("/m")} className="flex size-8 items-center justify-center rounded-md hover:bg-surface-secondary">
          <ArrowLeft className="size-4" />
        </Button>
      ) : (
        collapsed && (
          <>
            <WithTooltip label={t("openSidebar")}>
              <Button variant="ghost" size="icon" aria-label={t("toggleSidebar")} onClick={toggle} className="hidden size-8 items-center justify-center rounded-md hover:bg-surface-secondary lg:flex">
                <Logo size={18} />
              </Button>
            </WithTooltip>
            <WithTooltip label={t("newChat")}>
              <Link href="/c/new" aria-label={t("newChat")} className="hidden size-8 items-center justify-center rounded-md hover:bg-surface-secondary lg:flex">
                <SquarePen className="size-4" />
              </Link>
            </WithTooltip>
          </>
        )
      )}
      <div className="flex min-w-0 flex-1 pl-8 lg:pl-0">
        <ModelPicker />
      </div>
      {sessionId && messages.length > 0 && <ExportButton sessionId={sessionId} />}
      {remote &&
        (isGenerating ? (
          <>
            <span className="animate-pulse text-xs text-fg-secondary">{remoteStatus}</span>
            <Button variant="destructive" size="icon"
              aria-label={t("stopGeneration")}
              onClick={() => streamId && abortStream(streamId).catch(() => {})}
              className="size-8 rounded-full"
            >
              <Square className="size-3 fill-current" />
            </Button>
          </>
        ) : (
          <Button variant="ghost" size="icon" aria-label={t("taskList")} onClick={() => router.push("/m")} className="flex size-8 items-center justify-center rounded-md hover:bg-surface-secondary">
            <ListTodo className="size-4" />
          </Button>
        ))}
      {!remote && sessionId && <ContextMeter sessionId={sessionId} />}
    </header>
  );
}
