// The side effects of generation events (previews, refreshes, toasts, the safety net) and how a
// generation ends; what the events do to the reply itself is `applyStreamEvent`.
import { toast } from "@/shared/ui/toast";
import { queryClient } from "@/shared/api/query-client";
import { queryKeys } from "@/shared/api/endpoints";
import { refreshAccountBalance } from "@/shared/api/account-sync";
import { useChatStore } from "@/features/chat/chat-store";
import { planReviewOf } from "@/features/chat/stream-reducer";
import { frames, type TextPacer } from "@/features/chat/text-pacer";
import { useConnectionStore } from "@/features/chat/connection-store";
import { fileTypeOf, isPreviewableFile, languageOf, useArtifactStore } from "@/features/artifacts";
import { usePlanReviewStore } from "@/features/plan-review";
import type { ChatStreamClient } from "@/features/chat/chat-stream-client";
import { answerRememberedPermission } from "@/features/chat/chat-actions";

export const StreamEvent = {
  TEXT_DELTA: "text-delta",
  REASONING_DELTA: "reasoning-delta",
  TOOL_START: "tool-call",
  TOOL_RESULT: "tool-result",
  TOOL_ERROR: "tool-error",
  STEP_START: "step-start",
  STEP_FINISH: "step-finish",
  COMPACTION_START: "compaction-start",
  COMPACTION_PHASE: "compaction-phase",
  COMPACTION_PROGRESS: "compaction-progress",
  COMPACTED: "compacted",
  PERMISSION_REQUEST: "permission-request",
  QUESTION: "question",
  PLAN_REVIEW: "plan-review",
  DESYNC: "desync",
  DONE: "done",
  AGENT_ERROR: "agent-error",
} as const;

export const SAFETY_NET_MS = 30_000;

/** Page-wide state of the stream subscription, shared by every controller of the page. */
export const streamSession = {
  lastStreamId: null as string | null,
  lastEventId: 0,
  lastEventTime: 0,
};

const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const nonEmpty = (v: unknown): v is string => typeof v === "string" && v !== "";

function waitFrame(): Promise<void> {
  return new Promise((resolve) => frames.request(() => resolve()));
}

function refreshMessages(sessionId: string): Promise<void> {
  return queryClient.invalidateQueries({ queryKey: queryKeys.messages.list(sessionId) });
}

/** Reads the stored messages again, lets them draw, then ends the live reply. */
export async function finishStream(): Promise<void> {
  const sessionId = useChatStore.getState().sessionId;
  if (sessionId) {
    try {
      await refreshMessages(sessionId);
    } catch {
      // the generation ends all the same
    }
    await waitFrame();
    await waitFrame();
  }
  useChatStore.getState().finishGeneration();
  useConnectionStore.getState().setStatus("idle");
}

export interface GenerationContext {
  client: ChatStreamClient;
  pacer: TextPacer;
}

function openArtifactSafely(record: Parameters<ReturnType<typeof useArtifactStore.getState>["openArtifact"]>[0]) {
  try {
    useArtifactStore.getState().openArtifact(record);
  } catch (err) {
    console.warn("[stream] failed to open preview:", err);
  }
}

function previewFromToolCall(tool: string, callId: string, args: Record<string, unknown>) {
  if (tool === "artifact") {
    const command = str(args.command) ?? "create";
    if (command === "create" && nonEmpty(args.type) && nonEmpty(args.title) && nonEmpty(args.content)) {
      openArtifactSafely({
        id: callId,
        type: args.type,
        title: args.title,
        content: args.content,
        language: str(args.language),
        identifier: str(args.identifier),
      });
    }
  } else if (tool === "write") {
    const path = args.file_path;
    if (nonEmpty(path) && isPreviewableFile(path) && nonEmpty(args.content)) {
      const segments = path.split(/[/\\]/);
      openArtifactSafely({
        id: `file-${callId}`,
        type: fileTypeOf(path)!,
        title: segments[segments.length - 1] || "File Preview",
        content: args.content,
        language: languageOf(path),
        filePath: path,
      });
    }
  }
}

function previewFromToolResult(tool: string | undefined, callId: string, metadata: unknown) {
  if (tool !== "artifact" || !metadata || typeof metadata !== "object") return;
  const m = metadata as Record<string, unknown>;
  if ((m.command === "update" || m.command === "rewrite") && nonEmpty(m.content) && nonEmpty(m.identifier)) {
    openArtifactSafely({
      id: callId,
      type: str(m.type) || "code",
      title: str(m.title) || "Untitled",
      content: m.content,
      language: str(m.language),
      identifier: m.identifier,
    });
  }
}

const FINAL_REASON_EXEMPT = new Set(["tool_use", "tool_calls"]);

/**
 * Adds the event handlers of a generation to its stream client. Gives a function that cancels
 * the safety timer.
 */
export function attachGenerationHandlers({ client, pacer }: GenerationContext): () => void {
  const chat = () => useChatStore.getState();
  let safetyTimer: ReturnType<typeof setTimeout> | null = null;
  let safetyArmed = false;

  const cancelSafety = () => {
    if (safetyTimer) clearTimeout(safetyTimer);
    safetyTimer = null;
    safetyArmed = false;
  };
  const armSafety = () => {
    if (safetyTimer) clearTimeout(safetyTimer);
    safetyArmed = true;
    safetyTimer = setTimeout(() => {
      safetyTimer = null;
      safetyArmed = false;
      if (!chat().isGenerating) return;
      console.warn("SSE safety net: forcing finishGeneration after step_finish timeout");
      pacer.flush();
      void finishStream().then(() => client.close());
    }, SAFETY_NET_MS);
  };

  // Each event first changes the live reply through the reducer (reasoning goes through the
  // pacer, which feeds the reducer at its own pace); then its side effects run.
  // `answered` takes an event over before the reply sees it (a remembered permission answer).
  const on = (
    name: string,
    effect: (data: Record<string, unknown>) => void = () => {},
    answered: (data: Record<string, unknown>) => boolean = () => false,
  ) => {
    client.on(name, (data, lastEventId) => {
      streamSession.lastEventId = lastEventId;
      // Once armed, the safety net waits for 30 s of silence after the latest event.
      if (safetyArmed && name !== StreamEvent.STEP_FINISH && name !== StreamEvent.DONE) armSafety();
      if (name === StreamEvent.REASONING_DELTA) {
        if (nonEmpty(data.text)) pacer.push(data.text);
      } else if (!answered(data)) {
        chat().applyEvent(name, data);
      }
      effect(data);
    });
  };

  for (const name of [
    StreamEvent.TEXT_DELTA,
    StreamEvent.REASONING_DELTA,
    StreamEvent.TOOL_ERROR,
    StreamEvent.STEP_START,
    StreamEvent.COMPACTION_START,
    StreamEvent.COMPACTION_PHASE,
    StreamEvent.COMPACTION_PROGRESS,
    StreamEvent.COMPACTED,
    StreamEvent.QUESTION,
  ]) {
    on(name);
  }
  on(StreamEvent.PERMISSION_REQUEST, undefined, (d) =>
    answerRememberedPermission(d, () => chat().applyEvent(StreamEvent.PERMISSION_REQUEST, d)),
  );
  on(StreamEvent.TOOL_START, (d) => {
    if (!nonEmpty(d.tool) || !nonEmpty(d.call_id)) return;
    const args = d.arguments && typeof d.arguments === "object" ? (d.arguments as Record<string, unknown>) : {};
    previewFromToolCall(d.tool, d.call_id, args);
  });
  on(StreamEvent.TOOL_RESULT, (d) => {
    if (nonEmpty(d.call_id)) previewFromToolResult(str(d.tool), d.call_id, d.metadata);
  });
  on(StreamEvent.STEP_FINISH, (d) => {
    const reason = str(d.reason);
    if (reason && !FINAL_REASON_EXEMPT.has(reason)) armSafety();
    else cancelSafety();
  });
  on(StreamEvent.PLAN_REVIEW, (d) => {
    const review = planReviewOf(d);
    if (!review) return;
    try {
      usePlanReviewStore.getState().openReview(review);
    } catch {
      // the decision card still shows
    }
  });
  on(StreamEvent.DESYNC, () => {
    const sessionId = chat().sessionId;
    if (sessionId) void refreshMessages(sessionId);
  });
  on(StreamEvent.DONE, () => {
    cancelSafety();
    pacer.flush();
    const sessionId = chat().sessionId;
    void finishStream().then(() => {
      if (sessionId) setTimeout(() => void refreshMessages(sessionId), 500);
      setTimeout(() => void queryClient.invalidateQueries({ queryKey: queryKeys.sessions.all }), 2000);
      refreshAccountBalance();
      client.close();
    });
  });
  on(StreamEvent.AGENT_ERROR, (d) => {
    const message = str(d.error_message) || "Unknown stream error";
    const lower = message.toLowerCase();
    if (lower.includes("maximum context length") || lower.includes("requested about")) {
      toast.error("Context too long for this model. Start a new chat or shorten the conversation.");
    } else {
      toast.error(message);
    }
    console.warn("SSE agent error:", message);
    pacer.flush();
    const sessionId = chat().sessionId;
    void finishStream().then(() => {
      if (sessionId) setTimeout(() => void refreshMessages(sessionId), 500);
      client.close();
    });
  });
  client.on("heartbeat", () => {});

  return cancelSafety;
}
