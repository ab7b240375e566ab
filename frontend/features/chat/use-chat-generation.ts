"use client";
// The generation controller of a conversation view or the new-chat page.
import { useEffect, useMemo } from "react";
import { useRouter } from "next/navigation";
import { useShallow } from "zustand/react/shallow";
import { useChatStore } from "@/features/chat/chat-store";
import type { FileRecord } from "@/shared/types";

// Sending and the stream of a reply (the stream client, the event handling, the actions) load
// after the page's first frame: the empty page draws without them, and they are in place well
// before a first message can be typed.
const loadActions = () => import("@/features/chat/chat-actions");
const loadStreams = () => import("@/features/chat/stream-subscription");
type Actions = typeof import("@/features/chat/chat-actions");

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

  useEffect(() => {
    void loadActions();
    void loadStreams();
  }, []);

  const streamId = fields.streamId;
  useEffect(() => {
    if (!streamId) return;
    let gone = false;
    let unsubscribe: (() => void) | undefined;
    void loadStreams().then(({ subscribeToStream }) => {
      if (!gone) unsubscribe = subscribeToStream(streamId);
    });
    return () => {
      gone = true;
      unsubscribe?.();
    };
  }, [streamId]);

  const bound = useMemo(() => {
    const ctx = { sessionId: sessionId ?? null, navigate: (path: string) => router.push(path) };
    return {
      sendMessage: async (text: string, attachments?: FileRecord[]) => (await loadActions()).sendMessage(ctx, text, attachments),
      editAndResend: async (messageId: string, text: string, attachments?: FileRecord[]) =>
        (await loadActions()).editAndResend(ctx, messageId, text, attachments),
      stopGeneration: async () => (await loadActions()).stopGeneration(ctx),
      respondToPermission: async (allowed: boolean) => (await loadActions()).respondToPermission(allowed),
      respondToQuestion: async (answer: string | Record<string, unknown>) => (await loadActions()).respondToQuestion(answer),
      respondToPlanReview: async (...args: Parameters<Actions["respondToPlanReview"]>) => (await loadActions()).respondToPlanReview(...args),
    };
  }, [sessionId, router]);

  return { ...fields, ...bound };
}
