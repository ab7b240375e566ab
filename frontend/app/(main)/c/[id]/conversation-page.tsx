"use client";
import { useSearchParams } from "next/navigation";
import { ChatSurface } from "@/components/chat/chat-surface";
import { resolveSessionId } from "@/lib/endpoints";
import { useSessionDetail } from "@/lib/queries";

export function ConversationPage({ pathId }: { pathId: string }) {
  const query = useSearchParams();
  const sessionId = resolveSessionId(pathId, query.get("sessionId"));
  useSessionDetail(sessionId);
  return <ChatSurface key="conversation" sessionId={sessionId} />;
}
