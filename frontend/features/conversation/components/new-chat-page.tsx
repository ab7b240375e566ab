"use client";
// The start screen of /c/new: greeting, composer, starter prompts and capability cards, then the first exchange.
import { lazy, Suspense, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useRouter } from "next/navigation";
import { chatPath } from "@/shared/api/endpoints";
import {
  Calendar,
  FileDiff,
  FileOutput,
  FileSearch,
  FileSpreadsheet,
  FolderSearch,
  FolderSync,
  Globe,
  Image as ImageIcon,
  Layers,
  Mail,
  MailPlus,
  PenLine,
  Receipt,
  Search,
  Trash2,
} from "lucide-react";
import { useChatGeneration, useChatStore } from "@/features/chat";
import { useSettingsStore } from "@/shared/stores/settings-store";
import { useArtifactStore } from "@/features/artifacts";
import { useActivityStore } from "@/features/activity";
import { shuffle } from "@/features/conversation/shuffle";
import type { PartData } from "@/shared/message-parts";
import { ConnectionOverlay } from "@/features/conversation/components/connection-overlay";
import { ChatHeader } from "@/features/conversation/components/chat-header";
import { AttachmentChip, Composer } from "@/features/composer";

// The reply's views load with the first message, not with the empty page.
const StreamingMessage = lazy(() =>
  import("@/features/conversation/components/message-parts").then((m) => ({ default: m.StandaloneStreamingMessage })),
);

const CAPABILITIES = [
  [PenLine, "capDocumentDrafting"],
  [FileSpreadsheet, "capSpreadsheetAnalysis"],
  [Search, "capInformationRetrieval"],
  [Globe, "capWebResearch"],
  [FolderSync, "capFileOrganization"],
  [FileOutput, "capDataExtraction"],
  [Layers, "capBatchProcessing"],
  [MailPlus, "capEmailCompose"],
] as const;

const STARTERS = [
  [Receipt, "starterOrganizeBills"],
  [FolderSearch, "starterSummarizeFolder"],
  [Trash2, "starterCleanupFiles"],
  [Mail, "starterDraftFromNotes"],
  [ImageIcon, "starterRenamePhotos"],
  [FileDiff, "starterCompareDocs"],
  [FileSearch, "starterExtractPdfTables"],
  [Calendar, "starterWeeklyDigest"],
] as const;

export function NewChatPage() {
  const { t } = useTranslation("chat");
  const chat = useChatGeneration(null);
  const router = useRouter();
  const workspace = useSettingsStore((s) => s.workspaceDirectory);
  const hasSeenHints = useSettingsStore((s) => s.hasSeenHints);
  const [hintsVisible, setHintsVisible] = useState(!hasSeenHints);
  const picks = useMemo(() => ({ caps: shuffle(CAPABILITIES).slice(0, 4), starters: shuffle(STARTERS).slice(0, 4) }), []);
  const lastPending = useRef<{ text: string; files: typeof chat.pendingAttachments } | null>(null);

  // The first answer moves the chat to its conversation page: load that page's code now, so the
  // move does not wait for it with an empty main area.
  useEffect(() => {
    router.prefetch(chatPath("_"));
  }, [router]);

  useEffect(() => {
    if (!useChatStore.getState().isGenerating) useChatStore.getState().reset();
    useSettingsStore.getState().setWorkspaceDirectory(null);
    useArtifactStore.getState().clearAll();
    useActivityStore.getState().close();
  }, []);

  const hideHints = () => {
    setHintsVisible(false);
    useSettingsStore.getState().setHasSeenHints(true);
  };
  useEffect(() => {
    if (!hintsVisible) return;
    const id = setTimeout(hideHints, 30_000);
    return () => clearTimeout(id);
  }, [hintsVisible]);
  useEffect(() => {
    if (chat.isGenerating && hintsVisible) hideHints();
  }, [chat.isGenerating, hintsVisible]);

  if (chat.isGenerating && chat.pendingUserText) lastPending.current = { text: chat.pendingUserText, files: chat.pendingAttachments };
  if (!chat.isGenerating) lastPending.current = null;
  const pending = lastPending.current;

  const composer = (
    <Composer
      isGenerating={chat.isGenerating}
      onSend={chat.sendMessage}
      onStop={() => void chat.stopGeneration()}
      directory={workspace}
    />
  );

  const mac = typeof navigator !== "undefined" && /mac/i.test(navigator.platform);
  // The composer keeps one place in the tree in both views, so a refused send can put its text back.
  const generating = chat.isGenerating;
  return (
    <div className="relative flex h-full min-h-0 flex-col bg-surface-chat" data-testid={generating ? "new-chat-generating" : "new-chat"}>
      <ConnectionOverlay />
      <ChatHeader />
      <div className="flex min-h-0 flex-1 flex-col overflow-y-auto">
        {generating ? (
          <div className="mx-auto flex w-full max-w-3xl flex-1 flex-col gap-5 px-4 py-6">
            {pending && (
              <div className="animate-rise ml-auto max-w-[85%]" data-testid="pending-message">
                <div className="whitespace-pre-wrap rounded-2xl border border-bubble-edge bg-bubble px-4 py-2.5">{pending.text}</div>
                {pending.files && pending.files.length > 0 && (
                  <div className="mt-1 flex flex-wrap justify-end gap-1.5">
                    {pending.files.map((f) => (
                      <AttachmentChip key={f.file_id} file={f} />
                    ))}
                  </div>
                )}
              </div>
            )}
            <Suspense fallback={null}>
              <StreamingMessage parts={chat.streamingParts as PartData[]} text={chat.streamingText} reasoning={chat.streamingReasoning} />
            </Suspense>
          </div>
        ) : (
          <div className="mx-auto w-full max-w-3xl px-4 pt-[12vh] text-center 2xl:max-w-4xl">
            <h1 className="text-3xl font-semibold tracking-tight">{t("greeting")}</h1>
            <p className="mt-2 text-fg-secondary">{t("subtitle")}</p>
          </div>
        )}
        <div className={generating ? "sticky bottom-0 bg-surface-chat" : "mx-auto mt-8 w-full max-w-3xl 2xl:max-w-4xl"}>{composer}</div>
        {!generating && (
          <div className="mx-auto w-full max-w-3xl 2xl:max-w-4xl">
          <div className="flex flex-wrap justify-center gap-2 px-4">
            {picks.starters.map(([Icon, key]) => (
              <button
                key={key}
                data-testid="starter"
                onClick={() => useArtifactStore.getState().requestFix(t(`${key}Prompt`))}
                className="flex items-center gap-1.5 rounded-full border border-line px-3 py-1.5 text-sm text-fg-secondary hover:bg-surface-secondary"
              >
                <Icon className="size-3.5" />
                {t(key)}
              </button>
            ))}
          </div>
          <div className="mt-8 grid grid-cols-2 gap-3 px-4 md:grid-cols-4">
            {picks.caps.map(([Icon, key], i) => (
              <div key={key} className="animate-rise rounded-xl border border-line p-3" style={{ animationDelay: `${i * 0.08}s` }}>
                <Icon className="size-4 text-fg-secondary" />
                <div className="mt-2 text-sm font-medium">{t(key)}</div>
                <div className="mt-0.5 text-xs text-fg-tertiary">{t(`${key}Desc`)}</div>
              </div>
            ))}
          </div>
          {hintsVisible && (
            <div className="mt-8 flex flex-wrap justify-center gap-2 px-4 pb-8" style={{ animation: "fade-in 0.4s ease-out 0.5s both" }} data-testid="hints">
              {[t("hintNewChat", { key: mac ? "⌘" : "Ctrl" }), t("hintDragFiles"), t("hintEnterToSend")].map((h) => (
                <span key={h} className="rounded-full bg-surface-secondary px-3 py-1 text-xs text-fg-tertiary">
                  {h}
                </span>
              ))}
            </div>
          )}
          </div>
        )}
      </div>
    </div>
  );
}
