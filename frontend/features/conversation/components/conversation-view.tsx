"use client";
// One conversation: stored and live messages with auto-scroll and older pages, editing, prompt cards.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useRouter } from "next/navigation";
import { toast } from "@/shared/ui/toast";
import { useTranslation } from "react-i18next";
import { translate } from "@/shared/i18n";
import * as m from "motion/react-m";
import { ArrowDown, Check, Copy, Loader2, Paperclip, Pencil } from "lucide-react";
import { settleStopped, useChatGeneration, useStoppedReplies } from "@/features/chat";
import { useMessages, useSessionDetail } from "@/shared/api/queries";
import { keepsCarriedArtifacts, useArtifactStore } from "@/features/artifacts";
import { useActivityStore } from "@/features/activity";
import { browseFiles, uploadFile } from "@/features/files";
import { groupMessages, showPendingBubble, userText } from "@/features/conversation/message-groups";
import type { PartData } from "@/shared/message-parts";
import type { FileRecord, MessageRecord } from "@/shared/types";
import { ConnectionOverlay } from "@/features/conversation/components/connection-overlay";
import { ChatHeader } from "@/features/conversation/components/chat-header";
import { AttachmentChip, Composer } from "@/features/composer";
import { AssistantMessage, StreamingMessage } from "@/features/conversation/components/message-parts";
import { Button } from "@/shared/ui/button";
import { Skeleton } from "@/shared/ui/primitives";
import { MultiQuestionCard, PermissionCard, PlanReviewActions, QuestionCard } from "@/features/conversation/components/prompt-cards";
import { MotionRoot } from "@/shared/ui/motion-root";

const isMac = () => typeof navigator !== "undefined" && /MAC/i.test(navigator.platform);

function isEditable(el: EventTarget | null): boolean {
  const e = el as HTMLElement | null;
  return !!e && (e.tagName === "INPUT" || e.tagName === "TEXTAREA" || e.isContentEditable);
}

/** Window shortcuts of a conversation: Escape stops, command+K opens a new chat, command+Shift+C copies. */
export function useChatShortcuts(stop: () => void, messages: MessageRecord[]) {
  const router = useRouter();
  const latest = useRef(messages);
  latest.current = messages;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        stop();
        return;
      }
      const cmd = isMac() ? e.metaKey : e.ctrlKey;
      if (!cmd || isEditable(e.target)) return;
      if (e.key.toLowerCase() === "k" && !e.shiftKey) {
        e.preventDefault();
        router.push("/c/new");
      } else if (e.key.toLowerCase() === "c" && e.shiftKey) {
        e.preventDefault();
        const list = latest.current;
        if (list.length === 0) return;
        const last = [...list].reverse().find((m) => m.data.role === "assistant");
        if (!last) return void toast.error(translate("chat:noAssistantMessage"));
        const text = last.parts.filter((p) => p.data.type === "text").map((p) => String(p.data.text ?? "")).join("\n");
        if (!text) return void toast.error(translate("chat:noTextToCopy"));
        void navigator.clipboard?.writeText(text).then(() => toast.success(translate("chat:copiedToClipboard")), () => {});
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [stop, router]);
}

/**
 * Keeps the list at its bottom while it grows. `attachKey` changes whenever the scroll area is
 * rendered anew (another conversation, or the area appearing after the first load); null while absent.
 */
function useAutoScroll(
  area: React.RefObject<HTMLDivElement | null>,
  content: React.RefObject<HTMLDivElement | null>,
  attachKey: string | null,
) {
  const [isAtBottom, setAtBottom] = useState(true);
  const scrolledUp = useRef(false);
  const measure = useCallback(() => {
    const el = area.current;
    if (!el) return true;
    return el.scrollHeight <= el.clientHeight || el.scrollHeight - el.scrollTop - el.clientHeight < 50;
  }, [area]);
  useEffect(() => {
    const el = area.current;
    const inner = content.current;
    scrolledUp.current = false;
    if (!el || !inner || attachKey === null) {
      setAtBottom(true);
      return;
    }
    let lastTop = el.scrollTop;
    let frame = 0;
    let touchY = 0;
    const onWheel = (e: WheelEvent) => {
      if (e.deltaY < 0) scrolledUp.current = true;
    };
    const onTouchStart = (e: TouchEvent) => (touchY = e.touches[0]?.clientY ?? 0);
    const onTouchMove = (e: TouchEvent) => {
      if ((e.touches[0]?.clientY ?? 0) > touchY) scrolledUp.current = true;
    };
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        const bottom = measure();
        setAtBottom(bottom);
        if (bottom && el.scrollTop > lastTop && scrolledUp.current) scrolledUp.current = false;
        lastTop = el.scrollTop;
      });
    };
    let pending = 0;
    const onChange = () => {
      if (pending) return;
      pending = requestAnimationFrame(() => {
        pending = 0;
        if (scrolledUp.current) return setAtBottom(false);
        el.scrollTop = el.scrollHeight;
        lastTop = el.scrollTop;
        setAtBottom(measure());
      });
    };
    const observer = new MutationObserver(onChange);
    // The area may appear with its messages already inside: open it at the bottom as well.
    onChange();
    observer.observe(inner, { childList: true, subtree: true, characterData: true });
    el.addEventListener("wheel", onWheel, { passive: true });
    el.addEventListener("touchstart", onTouchStart, { passive: true });
    el.addEventListener("touchmove", onTouchMove, { passive: true });
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame);
      cancelAnimationFrame(pending);
      el.removeEventListener("wheel", onWheel);
      el.removeEventListener("touchstart", onTouchStart);
      el.removeEventListener("touchmove", onTouchMove);
      el.removeEventListener("scroll", onScroll);
    };
  }, [area, content, measure, attachKey]);
  const scrollToBottom = useCallback(() => {
    scrolledUp.current = false;
    area.current?.scrollTo({ top: area.current.scrollHeight, behavior: "smooth" });
  }, [area]);
  return { isAtBottom, scrollToBottom };
}

const UserMessageBubble = memo(function UserMessageBubble({
  message,
  isNew,
  isGenerating,
  onEditAndResend,
}: {
  message: MessageRecord;
  isNew: boolean;
  isGenerating: boolean;
  onEditAndResend?: (id: string, text: string, files?: FileRecord[]) => Promise<boolean>;
}) {
  const { t } = useTranslation("chat");
  const text = userText(message);
  const fileParts = message.parts.filter((p) => p.data.type === "file").map((p) => p.data as unknown as FileRecord);
  const [copied, setCopied] = useState(false);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  const [draftFiles, setDraftFiles] = useState<FileRecord[]>([]);
  const [uploading, setUploading] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const picker = useRef<HTMLInputElement>(null);

  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = el.scrollHeight + "px";
  }, [draft, editing]);

  const startEdit = () => {
    setDraft(text);
    setDraftFiles(fileParts);
    setEditing(true);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        const el = area.current;
        if (!el) return;
        el.scrollIntoView({ block: "center" });
        el.focus();
        el.setSelectionRange(el.value.length, el.value.length);
      }),
    );
  };
  const cancel = () => {
    setEditing(false);
    setDraft("");
    setDraftFiles([]);
  };
  const send = async () => {
    if (!onEditAndResend || (!draft.trim() && draftFiles.length === 0)) return;
    if (await onEditAndResend(message.id, draft, draftFiles.length ? draftFiles : undefined)) cancel();
  };
  const attach = async () => {
    try {
      const chosen = await browseFiles();
      setDraftFiles((l) => [...l, ...chosen]);
    } catch (err) {
      console.error("Browse failed, falling back to browser picker:", err);
      picker.current?.click();
    }
  };

  if (editing) {
    return (
      <div className="ml-auto w-full max-w-[85%] rounded-2xl border border-line bg-surface-secondary p-3" data-testid="user-edit">
        <textarea
          ref={area}
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void send();
            } else if (e.key === "Escape") {
              e.stopPropagation();
              cancel();
            }
          }}
          className="w-full resize-none bg-transparent outline-none"
        />
        {(draftFiles.length > 0 || uploading) && (
          <div className="mt-2 flex flex-wrap gap-1.5">
            {draftFiles.map((f) => (
              <AttachmentChip key={f.file_id} file={f} onRemove={() => setDraftFiles((l) => l.filter((x) => x.file_id !== f.file_id))} />
            ))}
            {uploading && (
              <span className="inline-flex items-center gap-1 text-xs">
                <Loader2 className="size-3 animate-spin" /> {t("uploading")}
              </span>
            )}
          </div>
        )}
        <input
          ref={picker}
          type="file"
          multiple
          hidden
          onChange={async (e) => {
            const list = Array.from(e.target.files ?? []);
            e.target.value = "";
            if (!list.length) return;
            setUploading(true);
            try {
              const records = await Promise.all(list.map(uploadFile));
              setDraftFiles((l) => [...l, ...records]);
            } catch (err) {
              console.error("Upload failed:", err);
              toast.error(t("failedUpload"));
            } finally {
              setUploading(false);
            }
          }}
        />
        <p className="mt-2 text-xs text-fg-tertiary">{t("editRegenerateNote")}</p>
        <div className="mt-2 flex items-center gap-2">
          <Button size="sm" variant="ghost" onClick={() => void attach()}>
            <Paperclip className="size-3.5" />
            {t("attachFile")}
          </Button>
          <div className="flex-1" />
          <Button size="sm" variant="outline" onClick={cancel}>
            {t("cancel")}
          </Button>
          <Button size="sm" disabled={!draft.trim() && draftFiles.length === 0} onClick={() => void send()}>
            {t("send")}
          </Button>
        </div>
      </div>
    );
  }

  return (
    <m.div
      initial={isNew ? { opacity: 0, y: 6 } : false}
      animate={{ opacity: 1, y: 0 }}
      className="group ml-auto flex max-w-[85%] flex-col items-end md:max-w-[70%]"
      data-testid="user-message"
    >
      <div className="whitespace-pre-wrap wrap-anywhere rounded-2xl border border-bubble-edge bg-bubble px-4 py-2.5">
        {text || (fileParts.length ? "" : t("emptyMessage"))}
        {fileParts.length > 0 && (
          <div className="mt-1 flex flex-wrap justify-end gap-1.5">
            {fileParts.map((f) => (
              <AttachmentChip key={f.file_id ?? f.path} file={f} />
            ))}
          </div>
        )}
      </div>
      <div className="mt-1 flex gap-0.5 opacity-0 transition-opacity group-hover:opacity-100 group-focus-within:opacity-100">
        {text && (
          <Button variant="ghost" size="icon"
            aria-label={copied ? t("copied") : t("copyMessage")}
            onClick={() => {
              void navigator.clipboard?.writeText(text).catch(() => {});
              setCopied(true);
              setTimeout(() => setCopied(false), 2000);
            }}
            className="size-7 rounded-md p-1.5 text-fg-tertiary hover:bg-surface-secondary"
          >
            {copied ? <Check className="size-3.5" /> : <Copy className="size-3.5" />}
          </Button>
        )}
        {onEditAndResend && !isGenerating && (
          <Button variant="ghost" size="icon" aria-label={t("editMessage")} onClick={startEdit} className="size-7 rounded-md p-1.5 text-fg-tertiary hover:bg-surface-secondary">
            <Pencil className="size-3.5" />
          </Button>
        )}
      </div>
    </m.div>
  );
});

function PendingBubble({ text, files }: { text: string; files: FileRecord[] | null }) {
  return (
    <m.div initial={{ opacity: 0, y: 10 }} animate={{ opacity: 1, y: 0 }} transition={{ duration: 0.3 }} className="ml-auto max-w-[85%] md:max-w-[70%]" data-testid="pending-message">
      <div className="whitespace-pre-wrap wrap-anywhere rounded-2xl border border-bubble-edge bg-bubble px-4 py-2.5">
        {text}
        {files && files.length > 0 && (
          <div className="mt-1 flex flex-wrap justify-end gap-1.5">
            {files.map((f) => (
              <AttachmentChip key={f.file_id} file={f} />
            ))}
          </div>
        )}
      </div>
    </m.div>
  );
}

/** The input of the live tool call a permission request names. */
function toolInput(parts: readonly { type: string }[], callId: string | undefined): unknown {
  if (!callId) return undefined;
  const part = parts.find((p) => p.type === "tool" && (p as { call_id?: string }).call_id === callId);
  return (part as { state?: { input?: unknown } } | undefined)?.state?.input;
}

function LoadingPlaceholder() {
  return (
    <m.div initial={{ opacity: 0 }} animate={{ opacity: 1 }} transition={{ delay: 0.15 }} className="mx-auto flex w-full max-w-3xl flex-col gap-3 px-4 py-8">
      <Skeleton className="ml-auto h-10 w-40 rounded-2xl" />
      <Skeleton className="h-4 w-full" />
      <Skeleton className="h-4 w-4/5" />
      <Skeleton className="h-4 w-3/5" />
      <Skeleton className="ml-auto h-14 w-64 rounded-2xl" />
      <Skeleton className="h-4 w-full" />
      <Skeleton className="h-4 w-2/3" />
    </m.div>
  );
}

function ConversationViewBody({ sessionId }: { sessionId: string }) {
  const { t } = useTranslation("chat");
  const chat = useChatGeneration(sessionId);
  const { messages, isLoading, hasPreviousPage, isFetchingPreviousPage, fetchPreviousPage } = useMessages(sessionId);
  const detail = useSessionDetail(sessionId);
  const area = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const top = useRef<HTMLDivElement>(null);
  const seen = useRef<Set<string> | null>(null);
  const seenFor = useRef(sessionId);
  const [justFinished, setJustFinished] = useState(false);
  const wasGenerating = useRef(chat.isGenerating);
  const listShown = !(isLoading && messages.length === 0);
  const { isAtBottom, scrollToBottom } = useAutoScroll(area, content, listShown ? sessionId : null);
  useChatShortcuts(chat.stopGeneration, messages);

  useEffect(() => {
    if (!keepsCarriedArtifacts(sessionId)) useArtifactStore.getState().clearAll();
    useActivityStore.getState().close();
  }, [sessionId]);

  // The just-finished window: 800 ms after a generation ends; a new generation closes it at once.
  useEffect(() => {
    if (chat.isGenerating) {
      wasGenerating.current = true;
      setJustFinished(false);
      return;
    }
    if (!wasGenerating.current) return;
    wasGenerating.current = false;
    setJustFinished(true);
    const id = setTimeout(() => setJustFinished(false), 800);
    return () => clearTimeout(id);
  }, [chat.isGenerating]);

  // Older pages: keep the messages in view where they are when a page is inserted above.
  useEffect(() => {
    const el = area.current;
    const sentinel = top.current;
    if (!el || !sentinel) return;
    const io = new IntersectionObserver(
      (entries) => {
        if (!entries[0]?.isIntersecting || !hasPreviousPage || isFetchingPreviousPage) return;
        const before = el.scrollHeight;
        const beforeTop = el.scrollTop;
        void fetchPreviousPage().then(() =>
          requestAnimationFrame(() => {
            el.scrollTop = beforeTop + (el.scrollHeight - before);
          }),
        );
      },
      { root: el, rootMargin: "200px 0px 0px 0px" },
    );
    io.observe(sentinel);
    return () => io.disconnect();
  }, [hasPreviousPage, isFetchingPreviousPage, fetchPreviousPage, isLoading]);

  const entries = useMemo(() => groupMessages(messages), [messages]);
  // The previous conversation's messages stay on show until this one's first page arrives; they must
  // not become this conversation's "seen" set, or all of its own messages would play the entry animation.
  if (seenFor.current !== sessionId) {
    seenFor.current = sessionId;
    seen.current = null;
  }
  const ownMessages = messages.length > 0 && (messages[0].session_id ?? sessionId) === sessionId;
  if (seen.current === null && !isLoading && ownMessages) seen.current = new Set(messages.map((m) => m.id));
  const isNewId = (id: string) => {
    if (!seen.current) return false;
    if (seen.current.has(id)) return false;
    seen.current.add(id);
    return true;
  };

  const pending = showPendingBubble(chat.pendingUserText, messages, chat.pendingKnownIds);
  const stoppedIds = useStoppedReplies((s) => s.ids);
  const waitingStop = useStoppedReplies((s) => !!s.waiting[sessionId]);
  const lastReplyId = entries.length > 0 && entries[entries.length - 1].kind === "assistant" ? entries[entries.length - 1].message.id : null;
  // A stopped reply is matched to its stored copy once the stream's end has handed it over.
  useEffect(() => {
    if (waitingStop && !chat.streamId && !isLoading) settleStopped(sessionId, lastReplyId);
  }, [waitingStop, chat.streamId, isLoading, sessionId, lastReplyId]);
  const live = chat.isGenerating || !!chat.streamId || justFinished;
  const lastMessage = messages[messages.length - 1];
  const lastEntry = entries[entries.length - 1];
  const hideLastReply =
    !!lastEntry && lastEntry.kind === "assistant" && lastEntry.ids.includes(lastMessage?.id) && (!!chat.streamId || justFinished) && !pending;
  const shown = hideLastReply ? entries.slice(0, -1) : entries;

  const questionArgs = (chat.pendingQuestion?.arguments ?? {}) as { questions?: unknown };
  const multi = Array.isArray(questionArgs.questions) && questionArgs.questions.length > 0;

  return (
    <div className="relative flex h-full min-h-0 flex-col bg-surface-chat" data-testid="conversation-view">
      <ConnectionOverlay />
      <ChatHeader sessionId={sessionId} />
      {isLoading && messages.length === 0 ? (
        chat.isGenerating || chat.streamId ? (
          <div className="mx-auto flex w-full max-w-3xl flex-1 select-text flex-col gap-4 overflow-y-auto px-4 py-6">
            {chat.pendingUserText && <PendingBubble text={chat.pendingUserText} files={chat.pendingAttachments} />}
            <StreamingMessage parts={chat.streamingParts as PartData[]} text={chat.streamingText} reasoning={chat.streamingReasoning} />
          </div>
        ) : (
          <div className="flex-1">
            <LoadingPlaceholder />
          </div>
        )
      ) : (
        <div ref={area} className="relative min-h-0 flex-1 overflow-y-auto" data-testid="message-list">
          <div ref={content} className="mx-auto flex w-full max-w-3xl select-text flex-col gap-5 px-4 py-6">
            <div ref={top} className="h-px" />
            {isFetchingPreviousPage && (
              <div className="flex justify-center">
                <Loader2 className="size-4 animate-spin text-fg-tertiary" />
              </div>
            )}
            {shown.map((e) =>
              e.kind === "user" ? (
                <UserMessageBubble
                  key={e.message.id}
                  message={e.message}
                  isNew={isNewId(e.message.id)}
                  isGenerating={chat.isGenerating}
                  onEditAndResend={chat.editAndResend}
                />
              ) : (
                <AssistantMessage
                  key={e.message.id}
                  message={e.message}
                  parts={e.parts}
                  isNew={e.ids.map(isNewId).some(Boolean)}
                  stopped={!!stoppedIds[e.message.id]}
                />
              ),
            )}
            {pending && <PendingBubble text={chat.pendingUserText!} files={chat.pendingAttachments} />}
            {live && <StreamingMessage parts={chat.streamingParts as PartData[]} text={chat.streamingText} reasoning={chat.streamingReasoning} />}
            {messages.length === 0 && !chat.isGenerating && <div className="py-10 text-center text-sm text-fg-tertiary">{t("noMessages")}</div>}
            <div className="h-px" />
          </div>
        </div>
      )}
      {!isAtBottom && (
        <Button variant="ghost" size="icon"
          aria-label={t("scrollToBottom")}
          onClick={scrollToBottom}
          className="absolute bottom-36 left-1/2 z-10 flex size-8 -translate-x-1/2 items-center justify-center rounded-full border border-line bg-surface-primary shadow-raised-md"
        >
          <ArrowDown className="size-4" />
        </Button>
      )}
      {chat.pendingPermission && (
        <PermissionCard
          permission={chat.pendingPermission}
          input={toolInput(chat.streamingParts, chat.pendingPermission.toolCallId)}
          onRespond={chat.respondToPermission}
        />
      )}
      {chat.pendingQuestion &&
        (multi ? (
          <MultiQuestionCard questions={questionArgs.questions as never} onRespond={chat.respondToQuestion} />
        ) : (
          <QuestionCard question={chat.pendingQuestion} onRespond={chat.respondToQuestion} />
        ))}
      {chat.pendingPlanReview ? (
        <PlanReviewActions onRespond={chat.respondToPlanReview} />
      ) : (
        <Composer
          isGenerating={chat.isGenerating}
          onSend={chat.sendMessage}
          onStop={() => void chat.stopGeneration()}
          sessionId={sessionId}
          directory={detail.data?.directory ?? null}
        />
      )}
    </div>
  );
}

export function ConversationView({ sessionId }: { sessionId: string }) {
  return (
    <MotionRoot>
      <ConversationViewBody sessionId={sessionId} />
    </MotionRoot>
  );
}
