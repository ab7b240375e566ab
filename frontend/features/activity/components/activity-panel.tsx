"use client";
// The activity timeline of one finished answer: thinking groups, tool calls with their details,
// and the time, tokens and credits it took.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { AnimatePresence } from "motion/react";
import * as m from "motion/react-m";
import {
  CheckCircle2,
  ChevronDown,
  CircleHelp,
  FileDiff,
  FileText,
  FolderSearch,
  Globe,
  Layers,
  ListChecks,
  Pencil,
  Play,
  Plug,
  Search,
  XCircle,
  type LucideIcon,
} from "lucide-react";
import { SIDE_PANEL_WIDTH } from "@/shared/api/endpoints";
import { Logo } from "@/shared/ui/primitives";
import { PanelCloseButton, PanelColumn, PanelSheet } from "@/shared/ui/side-panel";
import { computeDuration, useActivityStore } from "@/features/activity/activity-store";
import { sourcesOfPart, type ActivityRecord, type ToolPartData } from "@/shared/message-parts";
import {
  OUTPUT_LIMIT,
  answerTotals,
  creditsText,
  thinkingLines,
  timelineItems,
  toolDuration,
  toolIcon,
  toolLabel,
  type ToolIcon,
} from "@/features/activity/timeline";

const ICONS: Record<ToolIcon, LucideIcon> = {
  document: FileText,
  pencil: Pencil,
  patch: FileDiff,
  play: Play,
  "folder-search": FolderSearch,
  search: Search,
  globe: Globe,
  question: CircleHelp,
  todo: ListChecks,
  layers: Layers,
  plug: Plug,
};

const VISIBLE_LINES = 5;

function Marker({ children }: { children: React.ReactNode }) {
  return <span className="absolute left-[-21px] top-[3px] flex size-[14px] items-center justify-center bg-surface-primary">{children}</span>;
}

function ThinkingGroup({ texts }: { texts: string[] }) {
  const { t } = useTranslation("chat");
  const [expanded, setExpanded] = useState(false);
  const lines = thinkingLines(texts);
  const shown = expanded ? lines : lines.slice(0, VISIBLE_LINES);
  return (
    <li className="relative" data-testid="activity-thinking">
      <Marker>
        <Logo size={14} />
      </Marker>
      <div className="text-sm font-medium text-fg-primary">{t("thinking")}</div>
      {lines.length === 0 ? (
        <p className="mt-1 text-xs italic text-fg-secondary">{t("analyzingRequest")}</p>
      ) : (
        <ul className="mt-1 list-disc space-y-0.5 pl-4 text-xs text-fg-secondary">
          {shown.map((line, i) => (
            <li key={i}>{line}</li>
          ))}
        </ul>
      )}
      {lines.length > VISIBLE_LINES && (
        <button
          type="button"
          onClick={() => setExpanded((v) => !v)}
          className="mt-1 rounded text-xs text-fg-tertiary hover:text-fg-primary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
        >
          {expanded ? t("showLess") : t("showMore", { count: lines.length - VISIBLE_LINES })}
        </button>
      )}
    </li>
  );
}

function ToolItem({ part }: { part: ToolPartData }) {
  const { t } = useTranslation("chat");
  const [open, setOpen] = useState(false);
  const failed = part.state?.status === "error";
  const Icon = ICONS[toolIcon(part.tool)];
  const duration = toolDuration(part);
  const sources = part.tool === "web_search" || part.tool === "web_fetch" ? sourcesOfPart(part) : [];
  const input = part.state?.input && typeof part.state.input === "object" ? (part.state.input as Record<string, unknown>) : {};
  const output = typeof part.state?.output === "string" ? part.state.output : "";
  const shownOutput = output.length > OUTPUT_LIMIT ? `${output.slice(0, OUTPUT_LIMIT)}\n${t("truncated")}` : output;
  const hasInput = Object.keys(input).length > 0;
  return (
    <li className="relative" data-testid="activity-tool">
      <Marker>
        {failed ? (
          <XCircle className="size-[14px] text-tool-error" />
        ) : (
          <CheckCircle2 className="size-[14px] text-tool-completed" />
        )}
      </Marker>
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((v) => !v)}
        className="flex w-full min-w-0 items-center gap-2 rounded-md px-1 py-0.5 text-left text-sm text-fg-primary hover:bg-surface-secondary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
      >
        <Icon className="size-3.5 shrink-0 text-fg-secondary" data-icon={toolIcon(part.tool)} />
        <span className="min-w-0 flex-1 truncate" data-testid="activity-tool-label">
          {toolLabel(part)}
        </span>
        {duration && <span className="shrink-0 text-xs tabular-nums text-fg-tertiary">{duration}</span>}
        <ChevronDown className={`size-3.5 shrink-0 text-fg-tertiary transition-transform ${open ? "rotate-180" : ""}`} />
      </button>
      {sources.length > 0 && (
        <div className="mt-1 flex flex-wrap items-center gap-1">
          {sources.slice(0, 3).map((s) => (
            <a
              key={s.url}
              href={s.url}
              target="_blank"
              rel="noreferrer"
              className="flex items-center gap-1 rounded-full border border-line px-2 py-0.5 text-[11px] text-fg-secondary hover:bg-surface-secondary"
            >
              {/* eslint-disable-next-line @next/next/no-img-element */}
              {s.favicon && <img src={s.favicon} alt="" className="size-3 rounded-sm" />}
              <span className="max-w-[100px] truncate">{s.domain}</span>
            </a>
          ))}
          {sources.length > 3 && <span className="text-[11px] text-fg-tertiary">{t("moreItems", { count: sources.length - 3 })}</span>}
        </div>
      )}
      <AnimatePresence initial={false}>
        {open && (hasInput || output) && (
          <m.div
            initial={{ height: 0, opacity: 0 }}
            animate={{ height: "auto", opacity: 1 }}
            exit={{ height: 0, opacity: 0 }}
            transition={{ duration: 0.2, ease: "easeInOut" }}
            className="overflow-hidden"
          >
            <div className="mt-1.5 space-y-2 rounded-md border border-line p-2" data-testid="activity-tool-details">
              {hasInput && (
                <section>
                  <h4 className="mb-1 text-[11px] font-medium uppercase text-fg-tertiary">{t("input")}</h4>
                  <pre className="max-h-[150px] overflow-auto whitespace-pre-wrap break-all font-mono text-[11px] text-fg-secondary">
                    {JSON.stringify(input, null, 2)}
                  </pre>
                </section>
              )}
              {output && (
                <section>
                  <h4 className={`mb-1 text-[11px] font-medium uppercase ${failed ? "text-tool-error" : "text-tool-completed"}`}>
                    {t("output")}
                  </h4>
                  <pre className="max-h-[200px] overflow-auto whitespace-pre-wrap break-all font-mono text-[11px] text-fg-secondary">
                    {shownOutput}
                  </pre>
                </section>
              )}
            </div>
          </m.div>
        )}
      </AnimatePresence>
    </li>
  );
}

export function ActivityTimeline() {
  const { t, i18n } = useTranslation("chat");
  const data = useActivityStore((s) => s.activeData) as ActivityRecord | null;
  const close = useActivityStore((s) => s.close);
  if (!data || !Array.isArray(data.chain)) return null;
  const items = timelineItems(data.chain);
  const seconds = computeDuration(data);
  const duration = seconds && seconds > 0 ? `${seconds}s` : "";
  const totals = answerTotals(data.stepParts ?? []);
  const number = new Intl.NumberFormat(i18n.language);
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="activity-timeline">
      <header className="flex h-12 shrink-0 items-center justify-between border-b border-line px-4">
        <h2 className="text-sm font-semibold text-fg-primary">
          {t("activity")}
          {duration && <span className="ml-1 text-xs font-normal text-fg-tertiary">· {duration}</span>}
        </h2>
        <PanelCloseButton onClick={close} label={t("close")} />
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto">
        <div className="relative px-4 py-4">
          {items.length > 0 && <div className="absolute bottom-4 left-[22px] top-4 w-px bg-line" aria-hidden />}
          <ol className="space-y-4 pl-6">
            {items.map((item, i) =>
              item.kind === "thinking-group" ? <ThinkingGroup key={i} texts={item.texts} /> : <ToolItem key={item.part.call_id || i} part={item.part} />,
            )}
            <li className="relative text-sm text-fg-secondary" data-testid="activity-done">
              <Marker>
                <CheckCircle2 className="size-[14px] text-tool-completed" />
              </Marker>
              {duration && <div>{t("thoughtFor", { duration })}</div>}
              <div>{t("done")}</div>
            </li>
          </ol>
        </div>
        {(totals.input > 0 || totals.output > 0 || totals.cost > 0) && (
          <section className="border-t border-line px-4 py-3" data-testid="activity-metrics">
            <h3 className="mb-2 text-xs font-medium uppercase text-fg-tertiary">{t("metrics")}</h3>
            <div className="grid grid-cols-2 gap-2 text-sm">
              {totals.input > 0 && (
                <div className="rounded-md bg-surface-secondary px-2 py-1.5">
                  <div className="text-[11px] text-fg-tertiary">{t("input")}</div>
                  <div className="tabular-nums text-fg-primary">{number.format(totals.input)}</div>
                </div>
              )}
              {totals.output > 0 && (
                <div className="rounded-md bg-surface-secondary px-2 py-1.5">
                  <div className="text-[11px] text-fg-tertiary">{t("output")}</div>
                  <div className="tabular-nums text-fg-primary">{number.format(totals.output)}</div>
                </div>
              )}
              {totals.cost > 0 && (
                <div className="col-span-2 rounded-md bg-surface-secondary px-2 py-1.5">
                  <div className="text-[11px] text-fg-tertiary">{t("credits")}</div>
                  <div className="tabular-nums text-fg-primary">{creditsText(totals.cost)}</div>
                </div>
              )}
            </div>
          </section>
        )}
      </div>
    </div>
  );
}

export function ActivityPanel({ wide }: { wide: boolean }) {
  const { t } = useTranslation("chat");
  const isOpen = useActivityStore((s) => s.isOpen);
  const close = useActivityStore((s) => s.close);
  if (wide)
    return (
      <PanelColumn width={SIDE_PANEL_WIDTH} testId="activity-panel">
        <ActivityTimeline />
      </PanelColumn>
    );
  return (
    <PanelSheet open={isOpen} onClose={close} title={t("activity")} description={t("activityDesc")} size="narrow" testId="activity-panel">
      <ActivityTimeline />
    </PanelSheet>
  );
}
