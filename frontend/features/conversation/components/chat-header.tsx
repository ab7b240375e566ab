"use client";
// The bar above a chat: sidebar buttons, model picker, PDF export and context meter (phone: status and stop).
import { Button } from "@/shared/ui/button";
import { lazy, Suspense, useEffect, useMemo, useRef, useState } from "react";
import Link from "next/link";
import { useRouter } from "next/navigation";
import { useTranslation } from "react-i18next";
import { ArrowLeft, ChevronDown, Download, Info, ListTodo, Loader2, Square, SquarePen } from "lucide-react";
import { isRemoteMode } from "@/shared/api/remote";
import { useMessages, useProviderModels } from "@/shared/api/queries";
import { useSettingsStore } from "@/shared/stores/settings-store";
import { exportSessionPdf, useSidebarStore } from "@/features/sessions";
import { abortStream, useChatStore } from "@/features/chat";
import { computeContextUsage, meterColor } from "@/features/conversation/context-usage";
import { defaultModelId, pickerModels, triggerLabel } from "@/features/conversation/model-choice";
import type { SortKey } from "@/features/conversation/model-picker";
import { DeferredPopover } from "@/shared/ui/deferred-popover";
import { Logo, Tooltip, TooltipContent, TooltipTrigger, WithTooltip } from "@/shared/ui/primitives";

// The list loads once the page has drawn, so that it is there when the picker first opens.
const loadModelList = () => import("@/features/conversation/components/model-list");
const ModelList = lazy(() => loadModelList().then((m) => ({ default: m.ModelList })));

export function ModelPicker() {
  const { t } = useTranslation("common");
  const { data, allModels, isLoading, activeProvider } = useProviderModels();
  // The backend offers no model at all: nothing to pick until model access is set up.
  const noAccess = allModels?.length === 0;
  const selected = useSettingsStore((s) => s.selectedModel);
  const setSelectedModel = useSettingsStore((s) => s.setSelectedModel);
  const [open, setOpen] = useState(false);
  const [sortKey, setSortKey] = useState<SortKey>("popular");
  const [query, setQuery] = useState("");
  const models = useMemo(() => pickerModels(data), [data]);

  useEffect(() => {
    void loadModelList();
  }, []);

  useEffect(() => {
    if (models.length === 0) return;
    if (selected && models.some((m) => m.id === selected)) return;
    const id = defaultModelId(models, activeProvider);
    if (id) setSelectedModel(id);
  }, [models, selected, activeProvider, setSelectedModel]);

  const choose = (id: string) => {
    setSelectedModel(id);
    setOpen(false);
  };

  return (
    <DeferredPopover
      open={open}
      onOpenChange={setOpen}
      content={{ align: "start", className: "w-[360px] p-0" }}
      trigger={
        <Button variant="row" data-testid="model-picker" className="flex max-w-[220px] items-center gap-1 rounded-md px-2 py-1 text-sm font-medium hover:bg-surface-secondary">
          <span className="truncate">{noAccess ? t("noModelAccess") : triggerLabel(models, selected)}</span>
          <ChevronDown className="size-3.5 shrink-0" />
        </Button>
      }
    >
      <Suspense fallback={null}>
        <ModelList
          models={models}
          selected={selected}
          activeProvider={activeProvider}
          isLoading={isLoading}
          noAccess={noAccess}
          query={query}
          setQuery={setQuery}
          sortKey={sortKey}
          setSortKey={setSortKey}
          choose={choose}
          close={() => setOpen(false)}
        />
      </Suspense>
    </DeferredPopover>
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
