// The reply being written: sealed parts plus the text and reasoning still growing.
import { create } from "zustand";
import type { FileRecord } from "@/shared/types";
import { applyStreamEvent, sealLive, type LiveEvent } from "@/features/chat/stream-reducer";
import type { ChatFields, PendingPermission, PendingPlanReview, PendingQuestion, StreamingPart } from "@/features/chat/types";

export interface ChatActions {
  beginSending(text: string, attachments?: FileRecord[] | null, knownIds?: string[] | null): void;
  /** The user stopped the reply: nothing runs any more, but the stream stays open for its end. */
  markStopping(): void;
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
  /** Runs one stream event through `applyStreamEvent`. */
  applyEvent(type: string, data: Record<string, unknown>): void;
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
  pendingKnownIds: null,
  stopping: false,
  streamingParts: [],
  streamingText: "",
  streamingReasoning: "",
  pendingPermission: null,
  pendingQuestion: null,
  pendingPlanReview: null,
};

const NO_CARDS = { pendingPermission: null, pendingQuestion: null, pendingPlanReview: null };
const EMPTY_LIVE = { streamingParts: [] as StreamingPart[], streamingText: "", streamingReasoning: "" };

const now = () => new Date().toISOString();
const live = (type: string, data: Record<string, unknown>): LiveEvent => ({ type, data, at: now() });

export const useChatStore = create<ChatFields & ChatActions>()((set) => ({
  ...INITIAL,
  beginSending: (text, attachments, knownIds) =>
    set({
      isGenerating: true,
      stopping: false,
      pendingUserText: text,
      pendingAttachments: attachments && attachments.length > 0 ? attachments : null,
      pendingKnownIds: knownIds ?? null,
      ...EMPTY_LIVE,
      ...NO_CARDS,
    }),
  startGeneration: (streamId, sessionId) =>
    set({ streamId, sessionId, isGenerating: true, stopping: false, ...EMPTY_LIVE, ...NO_CARDS }),
  markStopping: () =>
    set((s) => ({ ...sealLive(s), isGenerating: false, stopping: true, ...NO_CARDS })),
  appendTextDelta: (text) => set((s) => applyStreamEvent(s, live("text-delta", { text }))),
  appendReasoningDelta: (text) => set((s) => applyStreamEvent(s, live("reasoning-delta", { text }))),
  addToolStart: (tool, callId, input, title) =>
    set((s) => applyStreamEvent(s, live("tool-call", { tool, call_id: callId, arguments: input, title }))),
  setToolResult: (callId, output, title, metadata) =>
    set((s) => applyStreamEvent(s, live("tool-result", { call_id: callId, output, title, metadata }))),
  setToolError: (callId, output) => set((s) => applyStreamEvent(s, live("tool-error", { call_id: callId, output }))),
  addStepStart: (step) => set((s) => applyStreamEvent(s, live("step-start", { step }))),
  addStepFinish: (reason, tokens, cost) => set((s) => applyStreamEvent(s, live("step-finish", { reason, tokens, cost }))),
  startCompaction: (phases) => set((s) => applyStreamEvent(s, live("compaction-start", { phases }))),
  updateCompactionPhase: (phase, status) => set((s) => applyStreamEvent(s, live("compaction-phase", { phase, status }))),
  updateCompactionProgress: (phase, chars) =>
    set((s) => applyStreamEvent(s, live("compaction-progress", { phase, chars }))),
  addCompaction: (auto) => set((s) => applyStreamEvent(s, live("compacted", { auto }))),
  applyEvent: (type, data) => set((s) => applyStreamEvent(s, live(type, data))),
  setPermissionRequest: (r) => set({ pendingPermission: r }),
  clearPermissionRequest: () => set({ pendingPermission: null }),
  setQuestion: (q) => set({ pendingQuestion: q }),
  clearQuestion: () => set({ pendingQuestion: null }),
  setPlanReview: (p) => set({ pendingPlanReview: p }),
  clearPlanReview: () => set({ pendingPlanReview: null }),
  finishGeneration: () =>
    set((s) => ({
      ...sealLive(s),
      streamId: null,
      isGenerating: false,
      stopping: false,
      pendingUserText: null,
      pendingAttachments: null,
      pendingKnownIds: null,
    })),
  reset: () => set({ ...INITIAL }),
}));
