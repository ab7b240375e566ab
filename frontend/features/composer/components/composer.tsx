"use client";
// The input box of every chat page: text, attachments, workspace, work mode and send/stop.
import { Button } from "@/shared/ui/button";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { AnimatePresence, motion } from "motion/react";
import { ArrowUp, FileText, Loader2, Paperclip, Square } from "lucide-react";
import { COMPOSER_MAX_HEIGHT } from "@/shared/api/endpoints";
import { attachPaths, browseFiles, ingestFiles, searchWorkspaceFiles, uploadFile, type WorkspaceSearchResult } from "@/features/files";
import { applyMention, attachmentSuggestions, detectMention, mergeAttachments, type Mention } from "@/features/composer/composer-utils";
import { useSettingsStore } from "@/shared/stores/settings-store";
import { useArtifactStore } from "@/features/artifacts";
import type { FileRecord } from "@/shared/types";
import { joinClassNames as cn } from "@/shared/utils";
import { WithTooltip } from "@/shared/ui/primitives";
import { AttachmentChip } from "@/features/composer/components/attachment-chip";
import { WorkModePicker, WorkspacePicker } from "@/features/composer/components/pickers";
import { useIndexStatus } from "@/features/composer/api";

export interface ComposerProps {
  isGenerating: boolean;
  onSend(text: string, attachments?: FileRecord[]): Promise<boolean>;
  onStop(): void;
  sessionId?: string | null;
  directory?: string | null;
  className?: string;
}

function MentionList({
  query,
  folder,
  onSelect,
  onClose,
}: {
  query: string;
  folder: string;
  onSelect(r: WorkspaceSearchResult): void;
  onClose(): void;
}) {
  const { t } = useTranslation("chat");
  const [results, setResults] = useState<WorkspaceSearchResult[]>([]);
  const [searching, setSearching] = useState(true);
  const [active, setActive] = useState(0);
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    setSearching(true);
    const id = setTimeout(() => {
      searchWorkspaceFiles(folder, query)
        .then((r) => setResults(r ?? []))
        .catch(() => setResults([]))
        .finally(() => {
          setSearching(false);
          setActive(0);
        });
    }, 150);
    return () => clearTimeout(id);
  }, [query, folder]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "ArrowDown") setActive((i) => Math.min(i + 1, Math.max(0, results.length - 1)));
      else if (e.key === "ArrowUp") setActive((i) => Math.max(0, i - 1));
      else if (e.key === "Enter" || e.key === "Tab") {
        if (results[active]) onSelect(results[active]);
      } else if (e.key === "Escape") onClose();
      else return;
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [results, active, onSelect, onClose]);
  useEffect(() => {
    list.current?.querySelector<HTMLElement>(`[data-i="${active}"]`)?.scrollIntoView({ block: "nearest" });
  }, [active]);
  return (
    <div data-testid="mention-list" className="mb-2 overflow-hidden rounded-xl border border-line bg-surface-primary shadow-raised-lg">
      <div className="border-b border-line px-3 py-1.5 text-xs text-fg-tertiary">
        {query ? t("filesMatching", { query }) : t("workspaceFiles")}
      </div>
      <div ref={list} className="max-h-60 overflow-y-auto py-1">
        {searching && results.length === 0 ? (
          <div className="flex items-center gap-2 px-3 py-2 text-xs text-fg-tertiary">
            <Loader2 className="size-3 animate-spin" /> {t("searchingFiles")}
          </div>
        ) : results.length === 0 ? (
          <div className="px-3 py-2 text-xs text-fg-tertiary">{t("noFilesFound")}</div>
        ) : (
          results.map((r, i) => (
            <div
              key={r.absolute_path}
              data-i={i}
              onMouseEnter={() => setActive(i)}
              onMouseDown={(e) => {
                e.preventDefault();
                onSelect(r);
              }}
              className={cn("flex cursor-pointer items-center gap-2 px-3 py-1.5 text-sm", i === active && "bg-surface-secondary")}
            >
              <FileText className="size-4 shrink-0" />
              <span className="truncate">{r.name}</span>
              {r.relative_path !== r.name && (
                <span className="ml-auto max-w-[50%] truncate text-xs text-fg-tertiary">{r.relative_path}</span>
              )}
            </div>
          ))
        )}
      </div>
      <div className="flex gap-3 border-t border-line px-3 py-1 text-[10px] text-fg-tertiary">
        <span>{t("mentionNavigate")}</span>
        <span>{t("mentionSelect")}</span>
        <span>{t("mentionClose")}</span>
      </div>
    </div>
  );
}

export function Composer({ isGenerating, onSend, onStop, sessionId, directory, className }: ComposerProps) {
  const { t } = useTranslation("chat");
  const storedWorkspace = useSettingsStore((s) => s.workspaceDirectory);
  const fixRequest = useArtifactStore((s) => s.fixRequest);
  const clearFixRequest = useArtifactStore((s) => s.clearFixRequest);
  const [text, setText] = useState("");
  const [files, setFiles] = useState<FileRecord[]>([]);
  const [uploading, setUploading] = useState(false);
  const [dragOver, setDragOver] = useState(false);
  const [mention, setMention] = useState<Mention | null>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  const picker = useRef<HTMLInputElement>(null);
  const filesRef = useRef(files);
  filesRef.current = files;
  const mentionRef = useRef(mention);
  mentionRef.current = mention;

  const ownWorkspace = !!directory && directory !== ".";
  const workspace = ownWorkspace ? directory! : storedWorkspace;
  const indexing = useIndexStatus(workspace, sessionId);

  const grow = useCallback(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    // Empty, it is one line: WebKit measures the placeholder, wrapped at whatever width the field
    // had in its first layout, as content.
    el.style.height = el.value ? Math.max(28, Math.min(el.scrollHeight, COMPOSER_MAX_HEIGHT)) + "px" : "";
  }, []);
  useLayoutEffect(grow, [text, grow]);
  // A width change rewraps the text.
  useEffect(() => {
    const el = area.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    let width = el.clientWidth;
    const observer = new ResizeObserver(() => {
      if (el.clientWidth === width) return;
      width = el.clientWidth;
      grow();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [grow]);

  const focusSoon = useCallback(() => {
    requestAnimationFrame(() => {
      area.current?.focus();
      grow();
    });
  }, [grow]);

  // Opening a chat puts the caret into the composer; after a reply only when nothing else has focus.
  useEffect(() => {
    focusSoon();
  }, [sessionId, focusSoon]);
  useEffect(() => {
    if (!isGenerating && (document.activeElement === document.body || document.activeElement === null)) focusSoon();
  }, [isGenerating, focusSoon]);

  useEffect(() => {
    if (fixRequest === null) return;
    setText(fixRequest);
    clearFixRequest();
    focusSoon();
  }, [fixRequest, clearFixRequest, focusSoon]);

  const addBatch = useCallback(
    (batch: FileRecord[]) => {
      const merged = mergeAttachments(filesRef.current, batch);
      setFiles(merged.list);
      if (merged.skipped > 0) toast.info(t("duplicateFilesSkipped", { count: merged.skipped }));
      if (sessionId && workspace && batch.length > 0) {
        void ingestFiles(sessionId, workspace, batch.map((f) => f.path));
      }
    },
    [sessionId, workspace, t],
  );

  const uploadBatch = async (list: File[]) => {
    if (list.length === 0) return;
    setUploading(true);
    try {
      addBatch(await Promise.all(list.map(uploadFile)));
    } catch (err) {
      console.error("Upload failed:", err);
      toast.error(t("failedUpload"));
    } finally {
      setUploading(false);
    }
  };

  const attach = async () => {
    setUploading(true);
    try {
      const chosen = await browseFiles();
      if (chosen.length) addBatch(chosen);
    } catch (err) {
      console.error("Browse failed, falling back to browser picker:", err);
      picker.current?.click();
    } finally {
      setUploading(false);
    }
  };

  const canSend = (text.trim().length > 0 || files.length > 0) && !indexing;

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
      {mention && ownWorkspace && <MentionList query={mention.query} folder={directory!} onSelect={chooseMention} onClose={closeMention} />}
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
          <AnimatePresence>
            {(isGenerating || canSend) && (
              <motion.div
                key="send"
                initial={{ scale: 0 }}
                animate={{ scale: 1 }}
                exit={{ scale: 0 }}
                transition={{ type: "spring", stiffness: 400, damping: 25 }}
              >
                <WithTooltip label={isGenerating ? t("stopGenerating") : t("sendMessageHint")} side="top">
                  <Button variant="default" size="icon"
                    data-testid={isGenerating ? "stop-button" : "send-button"}
                    onClick={() => (isGenerating ? onStop() : void submit())}
                    className="size-8 rounded-full"
                  >
                    <span className="sr-only">{isGenerating ? t("stopGenerating") : t("sendMessage")}</span>
                    <motion.span
                      key={isGenerating ? "stop" : "send"}
                      initial={{ rotate: -90, opacity: 0 }}
                      animate={{ rotate: 0, opacity: 1 }}
                      transition={{ duration: 0.2 }}
                      className="flex"
                    >
                      {isGenerating ? <Square className="size-3.5 fill-current" /> : <ArrowUp className="size-4" />}
                    </motion.span>
                  </Button>
                </WithTooltip>
              </motion.div>
            )}
          </AnimatePresence>
        </div>
      </div>
      <p className="mt-2 text-center text-xs text-fg-tertiary">{t("inputHint")}</p>
    </div>
  );
}
