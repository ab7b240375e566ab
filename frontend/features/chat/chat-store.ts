// The reply being written: sealed parts plus the text and reasoning still growing.
import { create } from "zustand";
import type { FileRecord } from "@/shared/types";

export interface ToolState {
  status: "running" | "completed" | "error";
  input: unknown;
  output: unknown;
  metadata: unknown;
  title: string | null;
  time_start: string;
  time_end: string | null;
  time_compacted: string | null;
}

export interface CompactionPhase {
  phase: string;
  status: string;
  chars?: number;
}

export type StreamingPart =
  | { type: "text"; text: string }
  | { type: "reasoning"; text: string }
  | { type: "tool"; tool: string; call_id: string; state: ToolState }
  | { type: "step-start"; snapshot: { step: number } }
  | { type: "step-finish"; reason: string; tokens: unknown; cost: number }
  | { type: "compaction"; auto: boolean; compactionStatus?: "in_progress" | "completed"; phases?: CompactionPhase[] };

export interface PendingPermission {
  callId: string;
  tool: string;
  permission: string;
  patterns: string[];
}

export interface PendingQuestion {
  callId: string;
  tool: string;
  arguments: unknown;
}

export interface PendingPlanReview {
  callId: string;
  title: string;
  plan: string;
  filesToModify: string[];
}

export interface ChatFields {
  streamId: string | null;
  sessionId: string | null;
  isGenerating: boolean;
  pendingUserText: string | null;
  pendingAttachments: FileRecord[] | null;
  streamingParts: StreamingPart[];
  streamingText: string;
  streamingReasoning: string;
  pendingPermission: PendingPermission | null;
  pendingQuestion: PendingQuestion | null;
  pendingPlanReview: PendingPlanReview | null;
}

export interface ChatActions {
  beginSending(text: string, attachments?: FileRecord[] | null): void;
  startGeneration(streamId: string, sessionId: string): void;
  appendTextDelta(text: string): void;
  appendReasoningDelta(text: string): void;
  addToolStart(tool: string, callId: string, input: unknown, title?: string | null): void;
  setToolResult(callId: string, output: unknown, title?: string | null, metadata?: unknown): void;
  setToolError(callId: string, output: unknown): void;
  addStepStart(step: number): void;
  addStepFinish(reason: string, tokens: unknown, cost: number): void;
  startCompaction(phases: string[]): void;
  updateCompactionPhase(phase: string, status: string): void;
  updateCompactionProgress(phase: string, chars: number): void;
  addCompaction(auto: boolean): void;
  setPermissionRequest(r: PendingPermission): void;
  clearPermissionRequest(): void;
  setQuestion(q: PendingQuestion): void;
  clearQuestion(): void;
  setPlanReview(p: PendingPlanReview): void;
  clearPlanReview(): void;
  finishGeneration(): void;
  reset(): void;
}

const INITIAL: ChatFields = {
  streamId: null,
  sessionId: null,
  isGenerating: false,
  pendingUserText: null,
  pendingAttachments: null,
  streamingParts: [],
  streamingText: "",
  streamingReasoning: "",
  pendingPermission: null,
  pendingQuestion: null,
  pendingPlanReview: null,
};

const NO_CARDS = { pendingPermission: null, pendingQuestion: null, pendingPlanReview: null };
const EMPTY_LIVE = { streamingParts: [] as StreamingPart[], streamingText: "", streamingReasoning: "" };

/** Reasoning first, then text, moved into parts; both buffers emptied. */
function sealed(s: ChatFields): Pick<ChatFields, "streamingParts" | "streamingText" | "streamingReasoning"> {
  const parts = [...s.streamingParts];
  if (s.streamingReasoning) parts.push({ type: "reasoning", text: s.streamingReasoning });
  if (s.streamingText) parts.push({ type: "text", text: s.streamingText });
  return { streamingParts: parts, streamingText: "", streamingReasoning: "" };
}

function lastIndex<T>(list: T[], test: (item: T) => boolean): number {
  for (let i = list.length - 1; i >= 0; i--) if (test(list[i])) return i;
  return -1;
}

function withPhase(s: ChatFields, phase: string, change: Partial<CompactionPhase>): Partial<ChatFields> {
  const i = lastIndex(s.streamingParts, (p) => p.type === "compaction" && !!p.phases);
  if (i < 0) return {};
  const part = s.streamingParts[i] as Extract<StreamingPart, { type: "compaction" }>;
  const phases = part.phases!.map((p) => (p.phase === phase ? { ...p, ...change } : p));
  return { streamingParts: s.streamingParts.map((p, j) => (j === i ? { ...part, phases } : p)) };
}

function mapTools(s: ChatFields, callId: string, change: (state: ToolState) => ToolState): Partial<ChatFields> {
  return {
    streamingParts: s.streamingParts.map((p) =>
      p.type === "tool" && p.call_id === callId ? { ...p, state: change(p.state) } : p,
    ),
  };
}

const now = () => new Date().toISOString();

export const useChatStore = create<ChatFields & ChatActions>()((set) => ({
  ...INITIAL,
  beginSending: (text, attachments) =>
    set({
      isGenerating: true,
      pendingUserText: text,
      pendingAttachments: attachments && attachments.length > 0 ? attachments : null,
      ...EMPTY_LIVE,
      ...NO_CARDS,
    }),
  startGeneration: (streamId, sessionId) => set({ streamId, sessionId, isGenerating: true, ...EMPTY_LIVE, ...NO_CARDS }),
  appendTextDelta: (text) => set((s) => ({ streamingText: s.streamingText + text })),
  appendReasoningDelta: (text) => set((s) => ({ streamingReasoning: s.streamingReasoning + text })),
  addToolStart: (tool, callId, input, title) =>
    set((s) => {
      const base = sealed(s);
      const state: ToolState = {
        status: "running",
        input,
        output: null,
        metadata: null,
        title: title ?? null,
        time_start: now(),
        time_end: null,
        time_compacted: null,
      };
      return { ...base, streamingParts: [...base.streamingParts, { type: "tool", tool, call_id: callId, state }] };
    }),
  setToolResult: (callId, output, title, metadata) =>
    set((s) =>
      mapTools(s, callId, (st) => ({
        ...st,
        status: "completed",
        output,
        title: title ?? st.title,
        metadata: metadata ?? st.metadata,
        time_end: now(),
      })),
    ),
  setToolError: (callId, output) =>
    set((s) => mapTools(s, callId, (st) => ({ ...st, status: "error", output, time_end: now() }))),
  addStepStart: (step) =>
    set((s) => {
      const base = sealed(s);
      return { ...base, streamingParts: [...base.streamingParts, { type: "step-start", snapshot: { step } }] };
    }),
  addStepFinish: (reason, tokens, cost) =>
    set((s) => {
      const base = sealed(s);
      return { ...base, streamingParts: [...base.streamingParts, { type: "step-finish", reason, tokens, cost }] };
    }),
  startCompaction: (phases) =>
    set((s) => {
      if (s.streamingParts.some((p) => p.type === "compaction" && p.compactionStatus === "in_progress")) return {};
      const base = sealed(s);
      const part: StreamingPart = {
        type: "compaction",
        auto: true,
        compactionStatus: "in_progress",
        phases: phases.map((phase) => ({ phase, status: "pending" })),
      };
      return { ...base, streamingParts: [...base.streamingParts, part] };
    }),
  updateCompactionPhase: (phase, status) => set((s) => withPhase(s, phase, { status })),
  updateCompactionProgress: (phase, chars) => set((s) => withPhase(s, phase, { chars })),
  addCompaction: (auto) =>
    set((s) => {
      const i = lastIndex(s.streamingParts, (p) => p.type === "compaction" && p.compactionStatus === "in_progress");
      if (i >= 0) {
        return {
          streamingParts: s.streamingParts.map((p, j) =>
            j === i ? ({ ...p, compactionStatus: "completed" } as StreamingPart) : p,
          ),
        };
      }
      return { streamingParts: [...s.streamingParts, { type: "compaction", auto }] };
    }),
  setPermissionRequest: (r) => set({ pendingPermission: r }),
  clearPermissionRequest: () => set({ pendingPermission: null }),
  setQuestion: (q) => set({ pendingQuestion: q }),
  clearQuestion: () => set({ pendingQuestion: null }),
  setPlanReview: (p) => set({ pendingPlanReview: p }),
  clearPlanReview: () => set({ pendingPlanReview: null }),
  finishGeneration: () =>
    set((s) => ({ ...sealed(s), streamId: null, isGenerating: false, pendingUserText: null, pendingAttachments: null })),
  reset: () => set({ ...INITIAL }),
}));
