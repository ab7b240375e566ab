"use client";
// /m/new: a prompt with attachments, sent to the desktop; the task page follows it.
import { useEffect, useRef, useState } from "react";
import { useRouter } from "next/navigation";
import { useTranslation } from "react-i18next";
import { toast } from "@/shared/ui/toast";
import { ArrowLeft, ArrowUp, Camera, Loader2, Paperclip, X } from "lucide-react";
import { useProviderModels } from "@/shared/api/queries";
import { isRemoteMode } from "@/shared/api/remote";
import { useSettingsStore } from "@/shared/stores/settings-store";
import type { FileRecord } from "@/shared/types";
import { startPrompt, useChatStore } from "@/features/chat";
import { uploadFile } from "@/features/files";

// The whole stored record goes with the kind: the backend keeps only the members it is
// given, and a part without `size` reads "0 B" in the conversation.
type Attachment = FileRecord & { type: "image" | "file" };

export function newTaskPath(sessionId: string, streamId: string): string {
  return "/m/task/_?sessionId=" + encodeURIComponent(sessionId) + "&stream_id=" + encodeURIComponent(streamId);
}

export function PhoneNewTaskPage() {
  const { t } = useTranslation("common");
  const router = useRouter();
  const [text, setText] = useState("");
  const [files, setFiles] = useState<File[]>([]);
  const [sending, setSending] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const { data: models, isLoading } = useProviderModels();
  const selectedModel = useSettingsStore((s) => s.selectedModel);
  const setSelectedModel = useSettingsStore((s) => s.setSelectedModel);

  useEffect(() => {
    if (!isRemoteMode()) router.replace("/m/settings");
    area.current?.focus();
  }, [router]);

  useEffect(() => {
    if (isRemoteMode() && !selectedModel && models.length > 0) setSelectedModel(models[0].id);
  }, [models, selectedModel, setSelectedModel]);

  const grow = () => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = Math.min(el.scrollHeight, 200) + "px";
  };

  const addFiles = (list: FileList | null) => {
    if (list && list.length > 0) setFiles((prev) => [...prev, ...Array.from(list)]);
  };

  const send = async () => {
    const trimmed = text.trim();
    if (!trimmed || sending) return;
    setSending(true);
    try {
      const attachments: Attachment[] = [];
      const refused: string[] = [];
      for (const file of files) {
        try {
          const stored = await uploadFile(file);
          attachments.push({ ...stored, type: stored.mime_type?.startsWith("image/") ? "image" : "file" });
        } catch (err) {
          console.error("Upload failed:", file.name, err);
          refused.push(file.name);
        }
      }
      // A task never starts silently without a file the user chose.
      if (refused.length > 0) {
        toast.error(t("phone.uploadRefused", { names: refused.join(", ") }));
        setSending(false);
        return;
      }
      const answer = await startPrompt({
        text: trimmed,
        model: useSettingsStore.getState().selectedModel ?? null,
        attachments,
      });
      useChatStore.getState().reset();
      useChatStore.getState().startGeneration(answer.stream_id, answer.session_id);
      router.push(newTaskPath(answer.session_id, answer.stream_id));
    } catch (err) {
      console.error("Failed to send task:", err);
      toast.error(t("phone.sendFailed"));
      setSending(false);
    }
  };

  const noModels = !isLoading && models.length === 0;
  return (
    <div className="flex min-h-dvh flex-col px-4 pb-[max(12px,env(safe-area-inset-bottom))] pt-[max(12px,env(safe-area-inset-top))]">
      <header className="flex items-center gap-3">
        <button aria-label={t("back")} onClick={() => router.back()} className="flex size-9 items-center justify-center rounded-full bg-surface-secondary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring">
          <ArrowLeft className="size-4" />
        </button>
        <h1 className="text-lg font-semibold">{t("phone.newTaskTitle")}</h1>
      </header>
      <div className="mt-auto space-y-3">
        <select
          aria-label={t("phone.model")}
          disabled={isLoading || noModels}
          value={isLoading || noModels ? "" : (selectedModel ?? "")}
          onChange={(e) => setSelectedModel(e.target.value)}
          className="w-full rounded-full border border-line bg-surface-primary px-4 py-2 text-[16px]"
        >
          {isLoading ? (
            <option value="">{t("phone.loading")}</option>
          ) : noModels ? (
            <option value="">{t("phone.noModels")}</option>
          ) : (
            models.map((m) => (
              <option key={m.id} value={m.id}>
                {m.name}
              </option>
            ))
          )}
        </select>
        {files.length > 0 && (
          <div className="flex flex-wrap gap-2" data-testid="attachment-chips">
            {files.map((f, i) => (
              <span key={`${f.name}-${i}`} className="flex items-center gap-1 rounded-full bg-surface-secondary py-1 pl-3 pr-1 text-xs">
                <span className="max-w-[100px] truncate">{f.name}</span>
                <button aria-label={t("phone.removeFile", { name: f.name })} onClick={() => setFiles((prev) => prev.filter((_, j) => j !== i))} className="flex size-5 items-center justify-center rounded-full hover:bg-surface-tertiary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring">
                  <X className="size-3" />
                </button>
              </span>
            ))}
          </div>
        )}
        <div className="rounded-2xl border border-line bg-surface-secondary p-2 shadow-raised-sm focus-within:border-line-heavy focus-within:shadow-raised-md">
          <textarea
            ref={area}
            rows={1}
            value={text}
            aria-label={t("phone.task")}
            placeholder={t("phone.taskPlaceholder")}
            onChange={(e) => {
              setText(e.target.value);
              grow();
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                void send();
              }
            }}
            className="w-full resize-none bg-transparent px-2 py-1 text-[16px] outline-none"
          />
          <div className="flex items-center gap-1">
            <label aria-label={t("phone.takePhoto")} className="flex size-9 cursor-pointer items-center justify-center rounded-full hover:bg-surface-tertiary focus-within:ring-2 focus-within:ring-ring">
              <Camera className="size-4" />
              <input type="file" accept="image/*" capture="environment" className="sr-only" onChange={(e) => addFiles(e.target.files)} />
            </label>
            <label aria-label={t("phone.attachFiles")} className="flex size-9 cursor-pointer items-center justify-center rounded-full hover:bg-surface-tertiary focus-within:ring-2 focus-within:ring-ring">
              <Paperclip className="size-4" />
              <input type="file" multiple className="sr-only" data-testid="attach-input" onChange={(e) => addFiles(e.target.files)} />
            </label>
            <button
              aria-label={t("phone.send")}
              onClick={() => void send()}
              disabled={!text.trim() || sending}
              className="ml-auto flex size-9 items-center justify-center rounded-full bg-fg-primary text-surface-primary disabled:opacity-40 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
            >
              {sending ? <Loader2 className="size-4 animate-spin" /> : <ArrowUp className="size-4" />}
            </button>
          </div>
        </div>
        <p className="text-center text-xs text-fg-secondary">{t("phone.runsOnDesktop")}</p>
      </div>
    </div>
  );
}
