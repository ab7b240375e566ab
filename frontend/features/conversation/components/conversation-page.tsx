"use client";
import { useSearchParams } from "next/navigation";
import { resolveSessionId } from "@/shared/api/endpoints";
import { ConversationView } from "@/features/conversation/components/conversation-view";

/** The view of /c/_: the conversation id travels in the query. */
export function ConversationPage({ pathId }: { pathId: string }) {
  const query = useSearchParams();
  const sessionId = resolveSessionId(pathId, query.get("sessionId"));
  if (!sessionId) return null;
  return <ConversationView sessionId={sessionId} />;
}
