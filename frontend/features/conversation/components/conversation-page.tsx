"use client";
import { useEffect } from "react";
import { useRouter, useSearchParams } from "next/navigation";
import { resolveSessionId } from "@/shared/api/endpoints";
import { ConversationView } from "@/features/conversation/components/conversation-view";

/** The view of /c/_: the conversation id travels in the query. */
export function ConversationPage({ pathId }: { pathId: string }) {
  const query = useSearchParams();
  const router = useRouter();
  const sessionId = resolveSessionId(pathId, query.get("sessionId"));
  // An address that lost its query (the error page's Reload submits a form to the bare path)
  // names no conversation: a new chat takes its place instead of an empty page.
  useEffect(() => {
    if (!sessionId && !new URLSearchParams(window.location.search).get("sessionId")) router.replace("/c/new");
  }, [sessionId, router]);
  if (!sessionId) return null;
  return <ConversationView sessionId={sessionId} />;
}
