"use client";
// A Markdown document: rendered (raw HTML stays text) or its source, copy, and download as
// PDF through the backend or as the Markdown file itself.
import { useState } from "react";
import ReactMarkdown from "react-markdown";
import remarkGfm from "remark-gfm";
import { Code2, Download, Eye, Loader2 } from "lucide-react";
import { useTranslation } from "react-i18next";
import { CopyButton, SourceBlock, Toolbar, ToolButton, saveBlob, toolButton as toolButtonClass } from "@/features/artifacts/components/toolbar";
import type { PreviewProps } from "@/features/artifacts/components/previews/preview-props";
import { remarkHtmlAsText } from "@/shared/remark-html-as-text";
import { exportMarkdownPdf } from "@/features/artifacts/api";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "@/shared/ui/menu";

export function MarkdownView({ content }: PreviewProps) {
  const { t } = useTranslation("chat");
  const [source, setSource] = useState(false);
  const [exporting, setExporting] = useState(false);
  const saveMarkdown = () => saveBlob(new Blob([content], { type: "text/markdown" }), "document.md");
  const savePdf = async () => {
    setExporting(true);
    try {
      saveBlob(await exportMarkdownPdf(content, "document"), "document.pdf");
    } catch {
      saveMarkdown();
    } finally {
      setExporting(false);
    }
  };
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="markdown-view">
      <Toolbar label={source ? t("viewer.source") : t("viewer.preview")}>
        <ToolButton label={source ? t("viewer.showPreview") : t("viewer.showSource")} testId="preview-source-toggle" onClick={() => setSource((s) => !s)}>
          {source ? <Eye /> : <Code2 />}
        </ToolButton>
        <DropdownMenu>
          <DropdownMenuTrigger asChild>
            <button type="button" aria-label={t("viewer.download")} title={t("viewer.download")} disabled={exporting} data-testid="markdown-download" className={toolButtonClass}>
              {exporting ? <Loader2 className="animate-spin" /> : <Download />}
            </button>
          </DropdownMenuTrigger>
          <DropdownMenuContent align="end">
            <DropdownMenuItem data-testid="markdown-download-pdf" onSelect={() => void savePdf()}>
              {t("viewer.pdf")}
            </DropdownMenuItem>
            <DropdownMenuItem data-testid="markdown-download-md" onSelect={saveMarkdown}>
              {t("viewer.markdown")}
            </DropdownMenuItem>
          </DropdownMenuContent>
        </DropdownMenu>
        <CopyButton text={content} />
      </Toolbar>
      {source ? (
        <SourceBlock text={content} />
      ) : (
        <div className="min-h-0 flex-1 overflow-auto px-6 py-4">
          <div className="prose max-w-none text-fg-primary" data-testid="markdown-rendered">
            <ReactMarkdown remarkPlugins={[remarkGfm, remarkHtmlAsText]}>{content}</ReactMarkdown>
          </div>
        </div>
      )}
    </div>
  );
}
