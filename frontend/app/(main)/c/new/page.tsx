"use client";
import { useEffect } from "react";
import { ChatSurface } from "@/components/chat/chat-surface";
import { useChatStore } from "@/lib/chat/chat-store";

export default function NewChatPage() {
  useEffect(() => {
    if (!useChatStore.getState().isGenerating) useChatStore.getState().reset();
  }, []);
  return <ChatSurface sessionId={null} />;
}
