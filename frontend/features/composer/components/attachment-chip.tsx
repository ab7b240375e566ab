"use client";
import { useTranslation } from "react-i18next";
import { File, FileCode, FileImage, FileText, X } from "lucide-react";
import { fileKind, formatFileSize } from "@/features/composer/composer-utils";
import type { FileRecord } from "@/shared/types";
import { Button } from "@/shared/ui/button";

const ICONS = { image: FileImage, code: FileCode, document: FileText, file: File };

export function AttachmentChip({ file, onRemove }: { file: Pick<FileRecord, "name" | "size" | "mime_type" | "source">; onRemove?: () => void }) {
  const { t } = useTranslation("chat");
  const Icon = ICONS[fileKind(file)];
  return (
    <span
      data-testid="attachment-chip"
      className="inline-flex max-w-[200px] items-center gap-1.5 rounded-md border border-line bg-surface-primary px-2 py-1 text-xs"
    >
      <Icon className="size-3.5 shrink-0 text-fg-secondary" />
      <span className="truncate" title={file.name}>
        {file.name}
      </span>
      <span className="shrink-0 text-fg-tertiary">{formatFileSize(file.size ?? 0)}</span>
      {file.source === "referenced" && (
        <span className="shrink-0 rounded bg-surface-tertiary px-1 text-[10px]" title={t("referencedFromDisk")}>
          {t("referencedShort")}
        </span>
      )}
      {onRemove && (
        <Button variant="row" aria-label={t("removeFile", { name: file.name })} onClick={onRemove} className="ml-0.5 rounded-full p-0.5 hover:bg-surface-tertiary">
          <X className="size-3" />
        </Button>
      )}
    </span>
  );
}
