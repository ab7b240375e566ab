// What a generation event does to the reply being written, as a pure function of the state.
// Side effects of the same events (pacing, previews, refreshes, toasts) live in stream-events.
import type {
  ChatFields,
  CompactionPhase,
  PendingPlanReview,
  StreamingPart,
  ToolState,
} from "@/features/chat/types";

export type LiveState = Pick<
  ChatFields,
  "streamingParts" | "streamingText" | "streamingReasoning" | "pendingPermission" | "pendingQuestion" | "pendingPlanReview"
>;

/** One event of the stream: its name, its data, and when it arrived (ISO 8601). */
export interface LiveEvent {
  type: string;
  data: Record<string, unknown>;
  at: string;
}

const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const nonEmpty = (v: unknown): v is string => typeof v === "string" && v !== "";
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

/** Reasoning first, then text, moved into parts; both buffers emptied. */
export function sealLive<S extends LiveState>(s: S): S {
  if (!s.streamingReasoning && !s.streamingText) return s;
  const parts = [...s.streamingParts];
  if (s.streamingReasoning) parts.push({ type: "reasoning", text: s.streamingReasoning });
  if (s.streamingText) parts.push({ type: "text", text: s.streamingText });
  return { ...s, streamingParts: parts, streamingText: "", streamingReasoning: "" };
}

function sealedWith<S extends LiveState>(s: S, part: StreamingPart): S {
  const base = sealLive(s);
  return { ...base, streamingParts: [...base.streamingParts, part] };
}

function lastIndex<T>(list: T[], test: (item: T) => boolean): number {
  for (let i = list.length - 1; i >= 0; i--) if (test(list[i])) return i;
  return -1;
}

function withPhase<S extends LiveState>(s: S, phase: string, change: Partial<CompactionPhase>): S {
  const i = lastIndex(s.streamingParts, (p) => p.type === "compaction" && !!p.phases);
  if (i < 0) return s;
  const part = s.streamingParts[i] as Extract<StreamingPart, { type: "compaction" }>;
  const phases = part.phases!.map((p) => (p.phase === phase ? { ...p, ...change } : p));
  return { ...s, streamingParts: s.streamingParts.map((p, j) => (j === i ? { ...part, phases } : p)) };
}

function mapTools<S extends LiveState>(s: S, callId: string, change: (state: ToolState) => ToolState): S {
  if (!s.streamingParts.some((p) => p.type === "tool" && p.call_id === callId)) return s;
  return {
    ...s,
    streamingParts: s.streamingParts.map((p) => (p.type === "tool" && p.call_id === callId ? { ...p, state: change(p.state) } : p)),
  };
}

/** The plan review an event asks for, or null when it names no call. */
export function planReviewOf(data: Record<string, unknown>): PendingPlanReview | null {
  if (!nonEmpty(data.call_id)) return null;
  return {
    callId: data.call_id,
    title: str(data.title) || "Plan",
    plan: str(data.plan) ?? "",
    filesToModify: strings(data.files_to_modify),
  };
}

/**
 * The live reply after one event. Events that change nothing here (done, agent-error, desync,
 * heartbeat, unknown names, events for a tool that never started) give the same state back.
 */
export function applyStreamEvent<S extends LiveState>(state: S, event: LiveEvent): S {
  const d = event.data;
  switch (event.type) {
    case "text-delta":
      return nonEmpty(d.text) ? { ...state, streamingText: state.streamingText + d.text } : state;
    case "reasoning-delta":
      return nonEmpty(d.text) ? { ...state, streamingReasoning: state.streamingReasoning + d.text } : state;
    case "tool-call": {
      if (!nonEmpty(d.tool) || !nonEmpty(d.call_id)) return state;
      const tool: ToolState = {
        status: "running",
        input: d.arguments ?? {},
        output: null,
        metadata: null,
        title: str(d.title) ?? null,
        time_start: event.at,
        time_end: null,
        time_compacted: null,
      };
      return sealedWith(state, { type: "tool", tool: d.tool, call_id: d.call_id, state: tool });
    }
    case "tool-result": {
      if (!nonEmpty(d.call_id)) return state;
      const title = str(d.title);
      return mapTools(state, d.call_id, (st) => ({
        ...st,
        status: "completed",
        output: d.output ?? "",
        title: title ?? st.title,
        metadata: d.metadata ?? st.metadata,
        time_end: event.at,
      }));
    }
    case "tool-error": {
      if (!nonEmpty(d.call_id)) return state;
      const output = d.output || d.error || d.error_message || "Error";
      return mapTools(state, d.call_id, (st) => ({ ...st, status: "error", output, time_end: event.at }));
    }
    case "step-start":
      return sealedWith(state, { type: "step-start", snapshot: { step: typeof d.step === "number" ? d.step : 0 } });
    case "step-finish":
      return sealedWith(state, {
        type: "step-finish",
        reason: str(d.reason) || "stop",
        tokens: d.tokens ?? {},
        cost: typeof d.cost === "number" ? d.cost : 0,
      });
    case "compaction-start": {
      if (state.streamingParts.some((p) => p.type === "compaction" && p.compactionStatus === "in_progress")) return state;
      const names = Array.isArray(d.phases) ? strings(d.phases) : ["prune", "summarize"];
      return sealedWith(state, {
        type: "compaction",
        auto: true,
        compactionStatus: "in_progress",
        phases: names.map((phase) => ({ phase, status: "pending" })),
      });
    }
    case "compaction-phase":
      return nonEmpty(d.phase) && nonEmpty(d.status) ? withPhase(state, d.phase, { status: d.status }) : state;
    case "compaction-progress":
      return nonEmpty(d.phase) && typeof d.chars === "number" ? withPhase(state, d.phase, { chars: d.chars }) : state;
    case "compacted": {
      const i = lastIndex(state.streamingParts, (p) => p.type === "compaction" && p.compactionStatus === "in_progress");
      if (i >= 0) {
        return {
          ...state,
          streamingParts: state.streamingParts.map((p, j) => (j === i ? ({ ...p, compactionStatus: "completed" } as StreamingPart) : p)),
        };
      }
      return { ...state, streamingParts: [...state.streamingParts, { type: "compaction", auto: d.auto !== false }] };
    }
    case "permission-request":
      if (!nonEmpty(d.call_id)) return state;
      return {
        ...state,
        pendingPermission: {
          callId: d.call_id,
          tool: str(d.tool) ?? "",
          permission: str(d.permission) ?? "",
          patterns: strings(d.patterns),
          ...(nonEmpty(d.tool_call_id) ? { toolCallId: d.tool_call_id } : {}),
          ...(nonEmpty(d.message) ? { message: d.message } : {}),
        },
      };
    case "question":
      if (!nonEmpty(d.call_id)) return state;
      return {
        ...state,
        pendingQuestion: {
          callId: d.call_id,
          tool: str(d.tool) ?? "question",
          arguments: d.arguments ?? { question: d.question, options: d.options, questions: d.questions },
        },
      };
    case "plan-review": {
      const review = planReviewOf(d);
      return review ? { ...state, pendingPlanReview: review } : state;
    }
    default:
      return state;
  }
}
