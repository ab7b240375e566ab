"use client";
import { NewChatPage } from "@/features/conversation";

export default function Page() {
  return <NewChatPage />;
}
