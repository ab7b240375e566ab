// Sending, editing, stopping and answering: the store changes first, the backend second.
import { toast } from "@/shared/ui/toast";
import { ApiError } from "@/shared/api/client";
import { MODEL_ACCESS_PATH, chatPath, queryKeys } from "@/shared/api/endpoints";
import { translate } from "@/shared/i18n";
import { queryClient } from "@/shared/api/query-client";
import { fetchModels } from "@/shared/api/queries";
import { useChatStore } from "@/features/chat/chat-store";
import { markStopped } from "@/features/chat/stopped-replies";
import { useUpgradeStore } from "@/features/chat/upgrade-store";
import { rememberedPermission, useSettingsStore } from "@/shared/stores/settings-store";
import { usePlanReviewStore } from "@/features/plan-review";
import { carryArtifactsInto } from "@/features/artifacts";
import type { FileRecord, MessagePages, ModelRecord, SessionRecord } from "@/shared/types";
import { abortStream, respondToCall, startEdit, startPrompt } from "@/features/chat/api";

export interface ChatActionContext {
  sessionId: string | null;
  navigate: (path: string) => void;
}

function generationFields(text: string, attachments: FileRecord[] | undefined) {
  const s = useSettingsStore.getState();
  const { fileChanges, runCommands } = s.permissionPresets;
  return {
    text,
    model: s.selectedModel,
    agent: s.selectedAgent,
    attachments: attachments ?? [],
    permission_presets: fileChanges || runCommands ? { file_changes: fileChanges, run_commands: runCommands } : null,
    reasoning: s.reasoningEnabled,
    workspace: s.workspaceDirectory,
  };
}

export function buildPromptBody(sessionId: string | null, text: string, attachments?: FileRecord[]) {
  const f = generationFields(text, attachments);
  return {
    text: f.text,
    session_id: sessionId,
    model: f.model,
    agent: f.agent,
    attachments: f.attachments,
    permission_presets: f.permission_presets,
    reasoning: f.reasoning,
    workspace: f.workspace,
  };
}

export function buildEditBody(sessionId: string, messageId: string, text: string, attachments?: FileRecord[]) {
  return { session_id: sessionId, message_id: messageId, ...generationFields(text, attachments) };
}

export function optimisticSession(id: string, prompt: string, workspace: string | null): SessionRecord {
  const now = new Date().toISOString();
  return {
    id,
    project_id: null,
    parent_id: null,
    slug: null,
    directory: workspace,
    title: prompt.slice(0, 60),
    version: 0,
    summary_additions: 0,
    summary_deletions: 0,
    summary_files: 0,
    summary_diffs: [],
    permission: {},
    time_created: now,
    time_updated: now,
    time_compacting: null,
    time_archived: null,
  };
}

interface SessionPages {
  pages: SessionRecord[][];
  pageParams: unknown[];
}

function addOptimisticSession(record: SessionRecord) {
  queryClient.setQueryData<SessionPages>(queryKeys.sessions.all, (old) => {
    if (!old || old.pages.length === 0) return { pages: [[record]], pageParams: [0] };
    return { ...old, pages: [[record, ...old.pages[0]], ...old.pages.slice(1)] };
  });
}

/** Keeps the messages up to the edited one, with its new text; later ones go. */
export function truncateAfterEdit(data: MessagePages, messageId: string, text: string): MessagePages {
  const at = data.pages.findIndex((p) => p.messages.some((m) => m.id === messageId));
  if (at < 0) return data;
  const page = data.pages[at];
  const i = page.messages.findIndex((m) => m.id === messageId);
  const edited = page.messages[i];
  const newEdited = {
    ...edited,
    parts: edited.parts.map((p) => (p.data.type === "text" ? { ...p, data: { ...p.data, text } } : p)),
  };
  const kept = { ...page, messages: [...page.messages.slice(0, i), newEdited] };
  return { pages: [...data.pages.slice(0, at), kept], pageParams: data.pageParams.slice(0, at + 1) };
}

/** The conversation's stored user messages as the cache holds them now. */
function storedUserIds(sessionId: string | null): string[] {
  if (!sessionId) return [];
  const data = queryClient.getQueryData<MessagePages>(queryKeys.messages.list(sessionId));
  return (data?.pages ?? []).flatMap((p) => p.messages.filter((m) => m.data.role === "user").map((m) => m.id));
}

function handleStartFailure(err: unknown, fallback: string) {
  useChatStore.getState().reset();
  if (err instanceof ApiError && err.status === 429) useUpgradeStore.getState().showUpgrade("quota_exceeded");
  else if (err instanceof ApiError && err.status === 402) useUpgradeStore.getState().showUpgrade("credits_required");
  else toast.error(fallback);
}

const noModelsListed = () => queryClient.getQueryData<ModelRecord[]>(queryKeys.models)?.length === 0;

/**
 * True when the backend offers no model at all (no account, key or subscription connected): a
 * prompt would only fail. The empty list is read again first, as access may have been set up
 * since.
 */
async function lacksModelAccess(): Promise<boolean> {
  await queryClient.fetchQuery({ queryKey: queryKeys.models, queryFn: fetchModels, staleTime: 0 }).catch(() => {});
  return noModelsListed();
}

/** Says what is missing, with the way to the settings that provide it. */
function showNoModelAccess(ctx: ChatActionContext) {
  toast.error(translate("common:noModelAccessHint"), {
    id: "no-model-access",
    duration: 10_000,
    action: { label: translate("common:setUpModelAccess"), onClick: () => ctx.navigate(MODEL_ACCESS_PATH) },
  });
}

export async function sendMessage(ctx: ChatActionContext, text: string, attachments?: FileRecord[]): Promise<boolean> {
  const trimmed = text.trim();
  if (useChatStore.getState().isGenerating) return false;
  if (!trimmed && !(attachments && attachments.length > 0)) return false;
  if (noModelsListed() && (await lacksModelAccess())) {
    showNoModelAccess(ctx);
    return false;
  }
  const chat = useChatStore.getState();
  if (chat.isGenerating) return false;
  if (!ctx.sessionId) chat.reset();
  useChatStore.getState().beginSending(trimmed, attachments, storedUserIds(ctx.sessionId));
  try {
    const answer = await startPrompt(buildPromptBody(ctx.sessionId, trimmed, attachments));
    useChatStore.getState().startGeneration(answer.stream_id, answer.session_id);
    if (!ctx.sessionId) {
      addOptimisticSession(optimisticSession(answer.session_id, trimmed, useSettingsStore.getState().workspaceDirectory));
      carryArtifactsInto(answer.session_id);
      ctx.navigate(chatPath(answer.session_id));
    }
    return true;
  } catch (err) {
    console.error("Failed to start generation:", err);
    handleStartFailure(err, "Failed to send message");
    return false;
  }
}

export async function editAndResend(
  ctx: ChatActionContext,
  messageId: string,
  text: string,
  attachments?: FileRecord[],
): Promise<boolean> {
  const trimmed = text.trim();
  if (useChatStore.getState().isGenerating) return false;
  if (!trimmed && !(attachments && attachments.length > 0)) return false;
  if (!ctx.sessionId) return false;
  if (noModelsListed() && (await lacksModelAccess())) {
    showNoModelAccess(ctx);
    return false;
  }
  if (useChatStore.getState().isGenerating) return false;
  const sessionId = ctx.sessionId;
  useChatStore.getState().beginSending(trimmed, attachments);
  try {
    const answer = await startEdit(buildEditBody(sessionId, messageId, trimmed, attachments));
    useChatStore.getState().startGeneration(answer.stream_id, answer.session_id);
    const key = queryKeys.messages.list(sessionId);
    const cached = queryClient.getQueryData<MessagePages>(key);
    if (cached) queryClient.setQueryData<MessagePages>(key, truncateAfterEdit(cached, messageId, trimmed));
    useChatStore.setState({ pendingUserText: null });
    return true;
  } catch (err) {
    console.error("Failed to edit and resend:", err);
    handleStartFailure(err, "Failed to edit message");
    return false;
  }
}

/**
 * Stops the reply at once for the user (nothing runs, the composer is free), while the stream
 * stays open: the backend stores what was written and then ends the stream, whose end hands
 * the live reply over to the stored one and refreshes the list for the title. When the abort
 * cannot be sent, the live reply ends here.
 */
export async function stopGeneration(ctx: ChatActionContext): Promise<void> {
  const { streamId, sessionId, stopping } = useChatStore.getState();
  if (!streamId || stopping) return;
  useChatStore.getState().markStopping();
  markStopped(sessionId ?? ctx.sessionId);
  try {
    await abortStream(streamId);
  } catch (err) {
    console.error("Failed to abort:", err);
    if (useChatStore.getState().streamId !== streamId) return;
    const id = sessionId ?? ctx.sessionId;
    if (id) await queryClient.invalidateQueries({ queryKey: queryKeys.messages.list(id) }).catch(() => {});
    if (useChatStore.getState().streamId === streamId) useChatStore.getState().finishGeneration();
    void queryClient.invalidateQueries({ queryKey: queryKeys.sessions.all });
  }
}

export async function respondToPermission(allowed: boolean): Promise<void> {
  const { pendingPermission, streamId } = useChatStore.getState();
  if (!pendingPermission || !streamId) return;
  useChatStore.getState().clearPermissionRequest();
  try {
    await respondToCall(streamId, pendingPermission.callId, allowed);
  } catch (err) {
    useChatStore.getState().setPermissionRequest(pendingPermission);
    console.error("Failed to respond to permission:", err);
    toast.error("Failed to respond");
  }
}

/**
 * Answers a permission request with the answer the user asked to remember for its tool, so no
 * card shows. False when nothing is remembered for it. A remembered answer that cannot be sent
 * brings the card, so the user answers by hand while the backend still waits.
 */
export function answerRememberedPermission(data: Record<string, unknown>, showCard: () => void): boolean {
  const callId = typeof data.call_id === "string" ? data.call_id : "";
  const name = [data.tool, data.permission].find((v): v is string => typeof v === "string" && v !== "") ?? "";
  const allowed = rememberedPermission(name);
  const { streamId } = useChatStore.getState();
  if (!callId || allowed === null || !streamId) return false;
  respondToCall(streamId, callId, allowed).catch((err) => {
    console.error("Failed to respond to permission:", err);
    if (useChatStore.getState().streamId === streamId) showCard();
  });
  return true;
}

export async function respondToQuestion(answer: string | Record<string, unknown>): Promise<void> {
  const { pendingQuestion, streamId } = useChatStore.getState();
  if (!pendingQuestion || !streamId) return;
  const response = typeof answer === "string" ? answer.trim() : JSON.stringify(answer);
  if (!response) return;
  try {
    await respondToCall(streamId, pendingQuestion.callId, response);
    useChatStore.getState().clearQuestion();
  } catch (err) {
    console.error("Failed to respond to question:", err);
    toast.error("Failed to respond");
  }
}

export async function respondToPlanReview(
  action: string,
  options?: { mode?: string; feedback?: string },
): Promise<void> {
  const { pendingPlanReview, streamId } = useChatStore.getState();
  if (!pendingPlanReview || !streamId) return;
  const reply =
    action === "accept"
      ? { action: "accept", mode: options?.mode || "auto" }
      : action === "stop"
        ? { action: "stop" }
        : { action: "revise", feedback: options?.feedback ?? "" };
  try {
    await respondToCall(streamId, pendingPlanReview.callId, JSON.stringify(reply));
    useChatStore.getState().clearPlanReview();
    if (reply.action === "accept") {
      try {
        usePlanReviewStore.getState().close();
      } catch {
        // the panel closing is not essential
      }
      useSettingsStore.getState().setWorkMode((reply as { mode: string }).mode);
    }
  } catch (err) {
    console.error("Failed to respond to plan review:", err);
    toast.error("Failed to respond");
  }
}
