"use client";
// The generation controller of a conversation view or the new-chat page.
import { useEffect, useMemo } from "react";
import { useRouter } from "next/navigation";
import { useShallow } from "zustand/react/shallow";
import { useChatStore } from "@/features/chat/chat-store";
import { subscribeToStream } from "@/features/chat/stream-subscription";
import * as actions from "@/features/chat/chat-actions";
import type { FileRecord } from "@/shared/types";

export function useChatGeneration(sessionId?: string | null) {
  const router = useRouter();
  const fields = useChatStore(
    useShallow((s) => ({
      isGenerating: s.isGenerating,
      streamId: s.streamId,
      pendingUserText: s.pendingUserText,
      pendingAttachments: s.pendingAttachments,
      pendingKnownIds: s.pendingKnownIds,
      stopping: s.stopping,
      streamingParts: s.streamingParts,
      streamingText: s.streamingText,
      streamingReasoning: s.streamingReasoning,
      pendingPermission: s.pendingPermission,
      pendingQuestion: s.pendingQuestion,
      pendingPlanReview: s.pendingPlanReview,
    })),
  );

  const streamId = fields.streamId;
  useEffect(() => {
    if (!streamId) return;
    return subscribeToStream(streamId);
  }, [streamId]);

  const bound = useMemo(() => {
    const ctx = { sessionId: sessionId ?? null, navigate: (path: string) => router.push(path) };
    return {
      sendMessage: (text: string, attachments?: FileRecord[]) => actions.sendMessage(ctx, text, attachments),
      editAndResend: (messageId: string, text: string, attachments?: FileRecord[]) =>
        actions.editAndResend(ctx, messageId, text, attachments),
      stopGeneration: () => actions.stopGeneration(ctx),
      respondToPermission: actions.respondToPermission,
      respondToQuestion: actions.respondToQuestion,
      respondToPlanReview: actions.respondToPlanReview,
    };
  }, [sessionId, router]);

  return { ...fields, ...bound };
}
