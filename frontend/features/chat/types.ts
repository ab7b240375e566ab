// Records of the reply being written, read by the store, the reducer and the views.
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
  /** the tool call this request is about, when the backend names it */
  toolCallId?: string;
  /** the backend's own description (the start of the tool's arguments) */
  message?: string;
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
  /** ids of the conversation's stored user messages when the prompt was sent; the pending
   * bubble gives way only to a stored message that is not one of them */
  pendingKnownIds: string[] | null;
  /** Stop was asked for: the reply stays on show until the stream's end hands it over */
  stopping: boolean;
  streamingParts: StreamingPart[];
  streamingText: string;
  streamingReasoning: string;
  pendingPermission: PendingPermission | null;
  pendingQuestion: PendingQuestion | null;
  pendingPlanReview: PendingPlanReview | null;
}
