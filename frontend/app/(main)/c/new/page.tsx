"use client";
import { NewChatPage } from "@/components/pages/new-chat-page";

export default function Page() {
  return <NewChatPage />;
}
