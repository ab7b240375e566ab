"use client";
// What the four document viewers share on screen: the error in place of everything, otherwise
// the toolbar with the file name, the viewer's controls and the download button.
import type { ReactNode } from "react";
import { Download } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Toolbar, ToolButton, saveBlob } from "@/features/artifacts/components/toolbar";
import { isNoPath, type DocumentFile, type DocumentFormat } from "@/features/artifacts/components/viewers/document-file";
import { joinClassNames as cn } from "@/shared/utils";

export function ViewerError({ file, format }: { file: DocumentFile<unknown>; format: DocumentFormat }) {
  const { t } = useTranslation("chat");
  if (!file.error) return null;
  const text = isNoPath(file.error) ? t("viewer.noFilePath") : file.error.message || t(format.errorKey);
  return (
    <div className="flex h-full items-center justify-center p-6 text-center text-sm text-destructive" role="alert" data-testid="viewer-error">
      {text}
    </div>
  );
}

export function DocumentToolbar({
  file,
  format,
  children,
  truncate = false,
}: {
  file: DocumentFile<unknown>;
  format: DocumentFormat;
  children?: ReactNode;
  truncate?: boolean;
}) {
  const { t } = useTranslation("chat");
  const name = file.name || format.defaultName;
  return (
    <Toolbar
      testId="viewer-toolbar"
      label={<span className={cn("block", truncate ? "truncate" : "whitespace-normal break-all")} data-testid="viewer-name">{name}</span>}
    >
      {children}
      <ToolButton
        label={t("viewer.download")}
        testId="viewer-download"
        disabled={!file.download}
        onClick={() => file.download && saveBlob(file.download, name)}
      >
        <Download />
      </ToolButton>
    </Toolbar>
  );
}
