"use client";
import { NewChatPage } from "@/features/chat/components/new-chat-page";

export default function Page() {
  return <NewChatPage />;
}
