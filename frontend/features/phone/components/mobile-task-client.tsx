"use client";
// /m/task/_?sessionId=…: the task's conversation, following the stream the new-task page started.
import { useEffect } from "react";
import { useRouter, useSearchParams } from "next/navigation";
import { resolveSessionId } from "@/shared/api/endpoints";
import { isRemoteMode } from "@/shared/api/remote";
import { useChatStore } from "@/features/chat";
import { ConversationView } from "@/features/conversation";

export function MobileTaskClient({ pathId }: { pathId: string }) {
  const router = useRouter();
  const query = useSearchParams();
  const sessionId = resolveSessionId(pathId, query.get("sessionId"));
  const streamId = query.get("stream_id");

  useEffect(() => {
    if (!isRemoteMode()) router.replace("/m/settings");
  }, [router]);

  // Arriving from a new task: follow its stream unless this view already does.
  useEffect(() => {
    if (!sessionId || !streamId) return;
    const chat = useChatStore.getState();
    if (chat.streamId !== streamId) {
      chat.reset();
      chat.startGeneration(streamId, sessionId);
    }
  }, [sessionId, streamId]);

  if (!sessionId) return null;
  return (
    <div className="flex h-dvh flex-col pt-[env(safe-area-inset-top)]">
      <ConversationView sessionId={sessionId} />
    </div>
  );
}
