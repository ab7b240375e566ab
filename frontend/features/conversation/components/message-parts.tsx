"use client";
// Assistant replies: part selection, thinking block with tool rows, summaries, notes, progress, actions.
import { Button } from "@/shared/ui/button";
import { memo, useEffect, useMemo, useRef, useState } from "react";
import Link from "next/link";
import { useTranslation } from "react-i18next";
import { AnimatePresence } from "motion/react";
import * as m from "motion/react-m";
import {
  BookOpen,
  Check,
  CheckCircle2,
  ChevronRight,
  Circle,
  Copy,
  GitBranch,
  Loader2,
  Minimize2,
  PanelRight,
  Scissors,
  Square,
  ThumbsDown,
  ThumbsUp,
  Wrench,
  XCircle,
} from "lucide-react";
import { chatPath } from "@/shared/api/endpoints";
import { computeDuration, useActivityStore } from "@/features/activity";
import {
  activityOf,
  bodyParts,
  collectSources,
  firstSentence,
  lastFragment,
  showGeneratingDots,
  streamStatus,
  toolTitle,
} from "@/features/conversation/reply-utils";
import { formatToolDuration, isTool, type PartData, type ToolPartData } from "@/shared/message-parts";
import type { MessageRecord } from "@/shared/types";
import { joinClassNames as cn } from "@/shared/utils";
import { Logo, Tooltip, TooltipContent, TooltipTrigger } from "@/shared/ui/primitives";
import { MarkdownText, ReasoningMarkdown } from "@/features/conversation/components/markdown";
import { ArtifactCard, PlanCard, SourcesButton } from "@/features/conversation/components/cards";
import { MotionRoot } from "@/shared/ui/motion-root";

function ToolRow({ part }: { part: ToolPartData }) {
  const { t } = useTranslation("chat");
  const status = part.state.status;
  const duration = formatToolDuration(part.state.time_start, part.state.time_end);
  return (
    <div className="flex items-center gap-2 py-0.5 text-xs text-fg-secondary" data-testid="tool-row" data-status={status}>
      {status === "running" ? (
        <Loader2 className="size-3.5 animate-spin" />
      ) : status === "error" ? (
        <XCircle className="size-3.5 text-tool-error" />
      ) : (
        <CheckCircle2 className="size-3.5 text-tool-completed" />
      )}
      <span className={cn("truncate", status === "running" && "shimmer-text")}>{toolTitle(part, t)}</span>
      {duration && <span className="ml-auto shrink-0 text-fg-tertiary">{duration}</span>}
    </div>
  );
}

function ThinkingBlock({ reasoning, tools }: { reasoning: string[]; tools: ToolPartData[] }) {
  const { t } = useTranslation("chat");
  const [open, setOpen] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    const start = Date.now();
    const id = setInterval(() => setElapsed(Math.round((Date.now() - start) / 1000)), 1000);
    return () => clearInterval(id);
  }, []);
  const texts = reasoning.filter((r) => r);
  if (texts.length === 0 && tools.length === 0) return null;
  const suffix = elapsed > 0 ? ` ${elapsed}s` : "";
  const running = tools.filter((p) => p.state.status === "running");
  const fragment = lastFragment(texts[texts.length - 1] ?? "");
  const label = running.length
    ? toolTitle(running[running.length - 1], t) + suffix
    : (fragment || t("thinkingIndicator")) + suffix;
  return (
    <div className="mb-2" data-testid="thinking-block">
      <Button variant="row" onClick={() => setOpen((o) => !o)} className="flex items-center gap-1.5 text-sm text-fg-secondary">
        <ChevronRight className={cn("size-3.5 transition-transform", open && "rotate-90")} />
        <Logo size={14} className="shimmer-icon" />
        <span className="shimmer-text">{label}</span>
      </Button>
      <AnimatePresence initial={false}>
        {open && (
          <m.div
            initial={{ height: 0, opacity: 0 }}
            animate={{ height: "auto", opacity: 1 }}
            exit={{ height: 0, opacity: 0 }}
            transition={{ height: { type: "spring", stiffness: 350, damping: 30 }, opacity: { duration: 0.25, delay: 0.05 } }}
            className="overflow-hidden border-l border-line pl-4 ml-1.5 mt-1"
          >
            {texts.length > 0 && <ReasoningMarkdown text={texts.join("\n\n---\n\n")} />}
            {tools.map((p) => (
              <ToolRow key={p.call_id} part={p} />
            ))}
          </m.div>
        )}
      </AnimatePresence>
    </div>
  );
}

function ActivitySummary({ parts }: { parts: PartData[] }) {
  const { t } = useTranslation("chat");
  const toggle = useActivityStore((s) => s.toggleForMessage);
  const record = activityOf(parts)!;
  const items: string[] = [];
  if (record.reasoningTexts.length) items.push(t("reasoning"));
  if (record.toolParts.length) items.push(t("toolCallCount", { count: record.toolParts.length }));
  return (
    <Button variant="row"
      data-testid="activity-summary"
      onClick={() => toggle(record)}
      className="mb-2 flex items-center gap-1.5 text-sm text-fg-secondary hover:text-fg-primary"
    >
      {record.reasoningTexts.length ? <Logo size={14} /> : <Wrench className="size-3.5" />}
      <span>{items.join(" · ")}</span>
      <ChevronRight className="size-3.5" />
    </Button>
  );
}

// Translation keys of each compaction phase: waiting or done, and while it runs.
const PHASE_TEXT: Record<string, [string, string]> = {
  prune: ["phasePrune", "phasePruning"],
  summarize: ["phaseSummarize", "phaseSummarizing"],
};

/** One segment of a progress bar; the active one pulses its opacity 0.4 → 1 → 0.4 every 2 s. */
function Segment({ status }: { status: string }) {
  if (status === "started" || status === "in_progress")
    return (
      <m.div
        className="h-1 flex-1 rounded-full bg-fg-tertiary"
        animate={{ opacity: [0.4, 1, 0.4] }}
        transition={{ duration: 2, repeat: Infinity, ease: "easeInOut" }}
      />
    );
  return <div className={cn("h-1 flex-1 rounded-full", status === "completed" ? "bg-fg-primary" : "bg-surface-tertiary")} />;
}

function CompactionNote({ part }: { part: PartData }) {
  const { t } = useTranslation("chat");
  const phases = part.phases as { phase: string; status: string; chars?: number }[] | undefined;
  if (!phases || part.compactionStatus === "completed") {
    return (
      <m.div initial={{ opacity: 0, y: 6 }} animate={{ opacity: 1, y: 0 }} transition={{ duration: 0.35 }} className="my-2 flex items-center gap-1.5 text-xs text-fg-tertiary" data-testid="compaction-note">
        <Check className="size-3.5" />
        {t("contextCompressedNote")}
      </m.div>
    );
  }
  const done = phases.filter((p) => p.status === "completed").length;
  return (
    <div className="my-2 rounded-lg border border-line p-3 text-xs" data-testid="compaction-progress">
      <div className="flex items-center gap-1.5 font-medium">
        <Minimize2 className="size-3.5 shimmer-icon" />
        <span className="shimmer-text">{t("compressingContext")}</span>
      </div>
      <div className="mt-2 flex items-center gap-2">
        <div className="flex flex-1 gap-1">
          {phases.map((p) => (
            <Segment key={p.phase} status={p.status} />
          ))}
        </div>
        <span className="text-fg-tertiary">
          {t("phaseCount", { done, total: phases.length })}
        </span>
      </div>
      <AnimatePresence>
        {phases
          .filter((p) => PHASE_TEXT[p.phase])
          .map((p, i) => (
            <m.div
              key={p.phase}
              initial={{ opacity: 0, y: 6 }}
              animate={{ opacity: p.status === "completed" ? 0.5 : 1, y: 0 }}
              exit={{ opacity: 0, transition: { duration: 0.15 } }}
              transition={{ duration: 0.35, delay: 0.1 + i * 0.05 }}
              className="mt-1.5 flex items-center gap-1.5"
            >
              {p.status === "completed" ? (
                <Check className="size-3" />
              ) : p.status === "started" ? (
                <span className="size-1.5 rounded-full bg-fg-primary" />
              ) : p.phase === "prune" ? (
                <Scissors className="size-3" />
              ) : (
                <BookOpen className="size-3" />
              )}
              <span className={p.status === "started" ? "shimmer-text" : ""}>{t(PHASE_TEXT[p.phase][p.status === "started" ? 1 : 0])}</span>
              {p.phase === "summarize" && p.status === "started" && (p.chars ?? 0) > 0 && (
                <span className="text-fg-tertiary">{p.chars}+ chars</span>
              )}
            </m.div>
          ))}
      </AnimatePresence>
    </div>
  );
}

function SubtaskLink({ part }: { part: PartData }) {
  return (
    <Link href={chatPath(String(part.session_id ?? ""))} className="my-2 flex items-center gap-2 rounded-xl border border-line p-3 hover:bg-surface-secondary">
      <GitBranch className="size-4 shrink-0" />
      <span className="min-w-0">
        <span className="block truncate text-sm">{String(part.title ?? "")}</span>
        {!!part.description && <span className="block truncate text-xs text-fg-tertiary">{String(part.description)}</span>}
      </span>
    </Link>
  );
}

interface Todo {
  content: string;
  status: string;
  activeForm?: string;
}

function TodoProgress({ todos }: { todos: Todo[] }) {
  const done = todos.filter((x) => x.status === "completed").length;
  return (
    <div className="my-2 rounded-lg border border-line p-3 text-xs" data-testid="todo-progress">
      <div className="flex items-center gap-2">
        <div className="flex flex-1 gap-1">
          {todos.map((item, i) => (
            <Tooltip key={i}>
              <TooltipTrigger asChild>
                <div className="flex flex-1">
                  <Segment status={item.status} />
                </div>
              </TooltipTrigger>
              <TooltipContent>{item.content}</TooltipContent>
            </Tooltip>
          ))}
        </div>
        <span className="text-fg-tertiary">
          {done} of {todos.length}
        </span>
      </div>
      <AnimatePresence>
      {todos.map((item, i) => (
        <m.div
          key={item.content || i}
          initial={{ opacity: 0, y: 6 }}
          animate={{ opacity: item.status === "completed" ? 0.5 : 1, y: 0 }}
          exit={{ opacity: 0, transition: { duration: 0.15 } }}
          transition={{ duration: 0.35, delay: 0.1 + i * 0.05 }}
          title={item.content}
          className="mt-1.5 flex items-center gap-1.5"
        >
          {item.status === "completed" ? (
            <Check className="size-3" />
          ) : item.status === "in_progress" ? (
            <span className="size-1.5 rounded-full bg-fg-primary" />
          ) : (
            <Circle className="size-3" />
          )}
          <span className={item.status === "in_progress" ? "shimmer-text" : ""}>
            {item.status === "in_progress" ? item.activeForm || item.content : item.content}
          </span>
        </m.div>
      ))}
      </AnimatePresence>
    </div>
  );
}

function lastTodos(parts: PartData[]): Todo[] {
  for (let i = parts.length - 1; i >= 0; i--) {
    const p = parts[i];
    if (!isTool(p) || p.tool !== "todo") continue;
    const todos = (p.state.metadata as { todos?: Todo[] } | null)?.todos;
    if (Array.isArray(todos)) return todos;
  }
  return [];
}

export const MessageParts = memo(function MessageParts({ parts, streaming }: { parts: PartData[]; streaming: boolean }) {
  const sources = useMemo(() => collectSources(parts), [parts]);
  const reasoning = parts.filter((p) => p.type === "reasoning").map((p) => String(p.text ?? ""));
  const tools = parts.filter(isTool);
  const hasActivity = reasoning.length > 0 || tools.length > 0;
  const body = bodyParts(parts);
  const lastText = parts.map((p) => p.type).lastIndexOf("text");
  const todos = streaming ? lastTodos(parts) : [];
  return (
    <>
      {streaming && hasActivity && (tools.length > 0 || reasoning.some((r) => firstSentence(r))) && <ThinkingBlock reasoning={reasoning} tools={tools} />}
      {!streaming && hasActivity && <ActivitySummary parts={parts} />}
      {todos.length > 0 && <TodoProgress todos={todos} />}
      {body.map((p, i) => {
        const key = isTool(p) ? p.call_id : `${p.type}-${i}`;
        if (p.type === "text")
          return <MarkdownText key={key} text={String(p.text ?? "")} streaming={streaming && parts.indexOf(p) === lastText} sources={sources} />;
        if (p.type === "compaction") return <CompactionNote key={key} part={p} />;
        if (p.type === "subtask") return <SubtaskLink key={key} part={p} />;
        if (isTool(p)) return p.tool === "submit_plan" ? <PlanCard key={key} part={p} /> : <ArtifactCard key={key} part={p} />;
        return null;
      })}
      {sources.length > 0 && <SourcesButton sources={sources} />}
    </>
  );
});

function Dot({ delay = 0 }: { delay?: number }) {
  return <span className="inline-block size-1.5 rounded-full bg-fg-tertiary animate-[pulse-dot_1.4s_ease-in-out_infinite]" style={{ animationDelay: `${delay}s` }} />;
}

export function GeneratingDots() {
  const { t } = useTranslation("chat");
  return (
    <div role="status" aria-label={t("generatingResponse")} className="flex gap-1 py-2" data-testid="generating-dots">
      <Dot />
      <Dot delay={0.2} />
      <Dot delay={0.4} />
    </div>
  );
}

export const StreamingMessage = memo(function StreamingMessage({ parts, text, reasoning }: { parts: PartData[]; text: string; reasoning: string }) {
  const list = useMemo(() => {
    const out = [...parts];
    if (reasoning) out.push({ type: "reasoning", text: reasoning });
    if (text) out.push({ type: "text", text });
    return out;
  }, [parts, text, reasoning]);
  const buffers = !!text || !!reasoning;
  if (list.length === 0)
    return (
      <div data-testid="live-reply">
        <GeneratingDots />
      </div>
    );
  return (
    <div data-testid="live-reply" className="min-w-0">
      <div role="status" aria-live="polite" className="mb-1 flex items-center gap-1.5 text-[11px] text-fg-tertiary">
        <Dot />
        {streamStatus(list, buffers)}
      </div>
      <MessageParts parts={list} streaming />
      {showGeneratingDots(list, buffers) && <GeneratingDots />}
    </div>
  );
});

function StoppedMark() {
  const { t } = useTranslation("chat");
  return (
    <div className="mt-1 flex items-center gap-1.5 text-xs text-fg-secondary" data-testid="reply-stopped">
      <Square className="size-3 fill-current" aria-hidden />
      {t("replyStopped")}
    </div>
  );
}

function MessageActions({ copyText, record }: { copyText: string; record: ReturnType<typeof activityOf> }) {
  const { t } = useTranslation("chat");
  const toggle = useActivityStore((s) => s.toggleForMessage);
  const [copied, setCopied] = useState(false);
  const [rating, setRating] = useState<"up" | "down" | null>(null);
  const btn = "size-7 rounded-md p-1.5 text-fg-tertiary hover:bg-surface-secondary hover:text-fg-primary";
  return (
    <div className="mt-1 flex gap-0.5 opacity-0 transition-opacity duration-150 group-hover:pointer-events-auto group-hover:opacity-100 focus-within:pointer-events-auto focus-within:opacity-100 pointer-events-none">
      <Button variant="ghost" size="icon"
        aria-label={copied ? t("copied") : t("copy")}
        className={btn}
        onClick={() => {
          void navigator.clipboard?.writeText(copyText).catch(() => {});
          setCopied(true);
          setTimeout(() => setCopied(false), 2000);
        }}
      >
        {copied ? <Check className="size-4 text-success" /> : <Copy className="size-4" />}
      </Button>
      {record && (
        <Button variant="ghost" size="icon" aria-label={t("viewActivity")} className={btn} onClick={() => toggle(record)}>
          <PanelRight className="size-4" />
        </Button>
      )}
      <Button variant="ghost" size="icon" aria-label={t("goodResponse")} aria-pressed={rating === "up"} className={btn} onClick={() => setRating((r) => (r === "up" ? null : "up"))}>
        <ThumbsUp className={cn("size-4", rating === "up" && "fill-current")} />
      </Button>
      <Button variant="ghost" size="icon" aria-label={t("badResponse")} aria-pressed={rating === "down"} className={btn} onClick={() => setRating((r) => (r === "down" ? null : "down"))}>
        <ThumbsDown className={cn("size-4", rating === "down" && "fill-current")} />
      </Button>
    </div>
  );
}

export const AssistantMessage = memo(function AssistantMessage({
  message,
  parts: combined,
  isNew = true,
  stopped = false,
}: {
  message: MessageRecord;
  parts?: PartData[];
  isNew?: boolean;
  /** the user stopped this reply before it was finished */
  stopped?: boolean;
}) {
  const parts = useMemo(() => combined ?? message.parts.map((p) => p.data as PartData), [combined, message]);
  const copyText = parts.filter((p) => p.type === "text").map((p) => String(p.text ?? "")).join("\n");
  const record = useMemo(() => {
    const r = activityOf(parts);
    if (!r) return null;
    const d = computeDuration(r);
    return d ? { ...r, thinkingDuration: d } : r;
  }, [parts]);
  const first = useRef(isNew);
  return (
    <m.div
      data-testid="assistant-message"
      initial={first.current ? { opacity: 0, y: 6 } : false}
      animate={{ opacity: 1, y: 0 }}
      transition={{ y: { type: "spring", stiffness: 300, damping: 30 }, opacity: { duration: 0.2 } }}
      className="group min-w-0"
    >
      <MessageParts parts={parts} streaming={false} />
      {stopped && <StoppedMark />}
      <MessageActions copyText={copyText} record={record} />
    </m.div>
  );
});

/** A reply being written, under an animation root of its own (for a page that has none). */
export function StandaloneStreamingMessage(props: { parts: PartData[]; text: string; reasoning: string }) {
  return (
    <MotionRoot>
      <StreamingMessage {...props} />
    </MotionRoot>
  );
}
