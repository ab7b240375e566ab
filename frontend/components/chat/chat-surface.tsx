"use client";
// The conversation surface: stored messages, the reply being written, and a prompt field.
import { useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { Send, Square } from "lucide-react";
import { Button } from "@/components/ui/button";
import { ConnectionOverlay } from "@/components/connection-overlay";
import { useChatGeneration } from "@/lib/chat/use-chat-generation";
import { useMessages } from "@/lib/queries";
import type { MessageRecord } from "@/lib/types";

function textOf(message: MessageRecord): string {
  return message.parts
    .filter((p) => p.data.type === "text")
    .map((p) => String(p.data.text ?? ""))
    .join("");
}

export function ChatSurface({ sessionId }: { sessionId: string | null }) {
  const { t } = useTranslation("chat");
  const chat = useChatGeneration(sessionId);
  const { messages } = useMessages(sessionId);
  const [text, setText] = useState("");

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (await chat.sendMessage(text)) setText("");
  };

  const liveText =
    chat.streamingParts
      .filter((p) => p.type === "text")
      .map((p) => (p as { text: string }).text)
      .join("") + chat.streamingText;
  const showLive = chat.isGenerating;

  return (
    <div className="relative flex h-full flex-col">
      <ConnectionOverlay />
      <div className="flex-1 overflow-y-auto px-6 py-8">
        <div className="mx-auto flex max-w-3xl flex-col gap-4">
          {!sessionId && messages.length === 0 && !chat.pendingUserText && (
            <div className="py-16 text-center">
              <h1 className="text-3xl font-semibold tracking-tight">{t("greeting")}</h1>
              <p className="mt-2 text-[var(--text-secondary)]">{t("subtitle")}</p>
            </div>
          )}
          {messages.map((m) => (
            <div
              key={m.id}
              data-role={m.data.role}
              data-testid="stored-message"
              className={m.data.role === "user" ? "self-end rounded-2xl bg-[var(--user-bubble-bg)] px-4 py-2" : "prose"}
            >
              {textOf(m)}
            </div>
          ))}
          {chat.pendingUserText && (
            <div className="self-end rounded-2xl bg-[var(--user-bubble-bg)] px-4 py-2">{chat.pendingUserText}</div>
          )}
          {showLive && (
            <div data-testid="live-reply" className="prose streaming-cursor">
              {liveText ? <span>{liveText}</span> : <span className="shimmer-text">{t("thinkingIndicator")}</span>}
            </div>
          )}
        </div>
      </div>
      <form onSubmit={submit} className="mx-auto flex w-full max-w-3xl gap-2 px-6 pb-6">
        <textarea
          aria-label={t("placeholder")}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              void submit(e as unknown as FormEvent);
            }
          }}
          placeholder={t("placeholder")}
          rows={1}
          className="max-h-[200px] flex-1 resize-none rounded-[var(--radius)] border bg-transparent px-3 py-2"
        />
        {chat.isGenerating ? (
          <Button type="button" size="icon" variant="outline" aria-label="Stop" onClick={() => void chat.stopGeneration()}>
            <Square />
          </Button>
        ) : (
          <Button type="submit" size="icon" aria-label="Send">
            <Send />
          </Button>
        )}
      </form>
    </div>
  );
}
