"use client";
// The input box of every chat page: text, attachments, workspace, work mode and send/stop.
import { Button } from "@/shared/ui/button";
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Loader2, Paperclip } from "lucide-react";
import { attachPaths, type WorkspaceSearchResult } from "@/features/files";
import { applyMention, attachmentSuggestions, detectMention, type Mention } from "@/features/composer/composer-utils";
import { useSettingsStore } from "@/shared/stores/settings-store";
import { useArtifactStore } from "@/features/artifacts";
import type { FileRecord } from "@/shared/types";
import { joinClassNames as cn } from "@/shared/utils";
import { AttachmentChip } from "@/features/composer/components/attachment-chip";
import { SendButton } from "@/features/composer/components/send-button";
import { WorkModePicker, WorkspacePicker } from "@/features/composer/components/pickers";
import { useIndexStatus } from "@/features/composer/api";
import { useAttachments } from "@/features/composer/use-attachments";
import { useComposerField } from "@/features/composer/use-composer-field";
import { takeFirstPaintInput } from "@/shared/first-paint";

// The @ file list loads when an @ is first typed in a workspace.
const MentionList = lazy(() => import("@/features/composer/components/mention-list").then((m) => ({ default: m.MentionList })));

export interface ComposerProps {
  isGenerating: boolean;
  onSend(text: string, attachments?: FileRecord[]): Promise<boolean>;
  onStop(): void;
  sessionId?: string | null;
  directory?: string | null;
  className?: string;
}

export function Composer({ isGenerating, onSend, onStop, sessionId, directory, className }: ComposerProps) {
  const { t } = useTranslation("chat");
  const storedWorkspace = useSettingsStore((s) => s.workspaceDirectory);
  const fixRequest = useArtifactStore((s) => s.fixRequest);
  const clearFixRequest = useArtifactStore((s) => s.clearFixRequest);
  // On the page's first draw, the text typed into the document's early field (see first-paint).
  const [early] = useState(takeFirstPaintInput);
  const [text, setText] = useState(early?.text ?? "");
  const [dragOver, setDragOver] = useState(false);
  const [mention, setMention] = useState<Mention | null>(null);
  const mentionRef = useRef(mention);
  mentionRef.current = mention;

  const ownWorkspace = !!directory && directory !== ".";
  const workspace = ownWorkspace ? directory! : storedWorkspace;
  const { files, setFiles, uploading, picker, addBatch, uploadBatch, attach } = useAttachments(sessionId, workspace);
  const indexing = useIndexStatus(workspace, sessionId);
  const { area, focusSoon } = useComposerField(text, sessionId, isGenerating);

  useEffect(() => {
    if (fixRequest === null) return;
    setText(fixRequest);
    clearFixRequest();
    focusSoon();
  }, [fixRequest, clearFixRequest, focusSoon]);

  const canSend = (text.trim().length > 0 || files.length > 0) && !indexing;

  // Enter pressed in the early field sends what it held, as Enter here would have.
  const earlySend = useRef(!!early?.send);

  const submit = async () => {
    if ((!text.trim() && files.length === 0) || isGenerating) return;
    const keptText = text;
    const keptFiles = files;
    setText("");
    setFiles([]);
    setMention(null);
    const ok = await onSend(keptText, keptFiles.length ? keptFiles : undefined);
    if (ok === false) {
      setText(keptText);
      setFiles(keptFiles);
    }
  };
  useEffect(() => {
    if (!earlySend.current) return;
    // After the page's own opening effects (a new chat starts from a clean state).
    const id = setTimeout(() => {
      earlySend.current = false;
      void submit();
    }, 0);
    return () => clearTimeout(id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const detect = (el: HTMLTextAreaElement) => {
    if (!ownWorkspace) return;
    setMention(detectMention(el.value, el.selectionStart ?? el.value.length));
  };

  const chooseMention = useCallback(
    (r: WorkspaceSearchResult) => {
      const m = mentionRef.current;
      if (m) setText((cur) => applyMention(cur, m, r.name).text);
      setMention(null);
      attachPaths([r.absolute_path])
        .then((records) => addBatch(records))
        .catch((err) => console.error("Failed to attach file:", err));
      focusSoon();
    },
    [addBatch, focusSoon],
  );
  const closeMention = useCallback(() => setMention(null), []);

  const suggestions = attachmentSuggestions(files.map((f) => f.name));

  return (
    <div className={cn("mx-auto w-full max-w-3xl px-4 pb-4 2xl:max-w-4xl", className)}>
      {mention && ownWorkspace && (
        <Suspense fallback={null}>
          <MentionList query={mention.query} folder={directory!} onSelect={chooseMention} onClose={closeMention} />
        </Suspense>
      )}
      <div
        data-testid="composer"
        onDragOver={(e) => {
          if (!e.dataTransfer.types.includes("Files")) return;
          e.preventDefault();
          setDragOver(true);
        }}
        onDragLeave={() => setDragOver(false)}
        onDrop={(e) => {
          e.preventDefault();
          setDragOver(false);
          const dropped = Array.from(e.dataTransfer.files);
          if (dropped.length) void uploadBatch(dropped);
        }}
        className={cn(
          "rounded-2xl border border-line bg-surface-secondary p-3 transition-shadow focus-within:border-line-heavy focus-within:shadow-raised-md",
          dragOver && "border-line-heavy bg-surface-tertiary",
        )}
      >
        {(files.length > 0 || uploading) && (
          <div className="mb-2 flex flex-wrap gap-1.5">
            {files.map((f) => (
              <AttachmentChip key={f.file_id} file={f} onRemove={() => setFiles((l) => l.filter((x) => x.file_id !== f.file_id))} />
            ))}
            {uploading && (
              <span className="inline-flex items-center gap-1 text-xs text-fg-tertiary">
                <Loader2 className="size-3 animate-spin" />
                {t("uploading")}
              </span>
            )}
          </div>
        )}
        <textarea
          ref={area}
          data-testid="composer-input"
          rows={1}
          value={text}
          disabled={isGenerating}
          placeholder={t("placeholder") + (ownWorkspace ? t("placeholderMention") : "")}
          aria-label={t("placeholder")}
          onChange={(e) => {
            setText(e.target.value);
            detect(e.target);
          }}
          onSelect={(e) => detect(e.currentTarget)}
          onKeyDown={(e) => {
            if (mention && ["ArrowDown", "ArrowUp", "Enter", "Tab", "Escape"].includes(e.key)) return;
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void submit();
            }
          }}
          className="block max-h-[200px] min-h-7 w-full resize-none bg-transparent px-1 text-[15px] outline-none [scrollbar-width:none] placeholder:text-fg-tertiary disabled:opacity-60"
        />
        {suggestions.length > 0 && (
          <div className="mt-2 flex flex-wrap gap-1.5">
            {suggestions.map((key) => (
              <Button variant="row"
                key={key}
                onClick={() => {
                  setText((cur) => (cur ? cur + "\n" : "") + t(key));
                  focusSoon();
                }}
                className="rounded-full border border-line px-2.5 py-1 text-xs text-fg-secondary hover:bg-surface-tertiary"
              >
                {t(key)}
              </Button>
            ))}
          </div>
        )}
        <div className="mt-2 flex items-center gap-1">
          <input
            ref={picker}
            type="file"
            multiple
            hidden
            onChange={(e) => {
              const list = Array.from(e.target.files ?? []);
              e.target.value = "";
              void uploadBatch(list);
            }}
          />
          <Button variant="ghost" size="icon"
            aria-label={t("attachFile")}
            onClick={() => void attach()}
            className="flex size-8 items-center justify-center rounded-full text-fg-secondary hover:bg-surface-tertiary"
          >
            <Paperclip className="size-4" />
          </Button>
          <WorkspacePicker sessionId={sessionId} directory={directory} indexing={indexing} />
          <WorkModePicker />
          <div className="flex-1" />
          <SendButton isGenerating={isGenerating} canSend={canSend} onSend={() => void submit()} onStop={onStop} />
        </div>
      </div>
      <p className="mt-2 text-center text-xs text-fg-tertiary">{t("inputHint")}</p>
    </div>
  );
}
