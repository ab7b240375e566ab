// The composer's attachments: uploads, the native or browser file picker, and the files a
// conversation's workspace indexes as they are attached.
import { useCallback, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "@/shared/ui/toast";
import { browseFiles, ingestFiles, uploadFile } from "@/features/files";
import { mergeAttachments } from "@/features/composer/composer-utils";
import type { FileRecord } from "@/shared/types";

export function useAttachments(sessionId: string | null | undefined, workspace: string | null) {
  const { t } = useTranslation("chat");
  const [files, setFiles] = useState<FileRecord[]>([]);
  const [uploading, setUploading] = useState(false);
  const picker = useRef<HTMLInputElement>(null);
  const filesRef = useRef(files);
  filesRef.current = files;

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

  return { files, setFiles, uploading, picker, addBatch, uploadBatch, attach };
}
