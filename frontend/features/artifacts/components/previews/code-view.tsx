"use client";
// Code with line numbers, optional wrapping and copy; no colouring.
import { useState } from "react";
import { WrapText } from "lucide-react";
import { useTranslation } from "react-i18next";
import { CopyButton, Toolbar, ToolButton } from "@/features/artifacts/components/toolbar";
import type { PreviewProps } from "@/features/artifacts/components/previews/preview-props";
import { joinClassNames as cn } from "@/shared/utils";

export function CodeView({ content, language }: PreviewProps) {
  const { t } = useTranslation("chat");
  const [wrap, setWrap] = useState(false);
  const lines = content.split("\n");
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="artifact-code-view" data-language={language || undefined}>
      <Toolbar label={language ? language.toUpperCase() : t("viewer.code")}>
        <ToolButton label={wrap ? t("viewer.noWrap") : t("viewer.wrapLines")} pressed={wrap} testId="code-wrap" onClick={() => setWrap((w) => !w)}>
          <WrapText />
        </ToolButton>
        <CopyButton text={content} />
      </Toolbar>
      <div className="flex min-h-0 flex-1 overflow-auto bg-surface-secondary font-mono text-[13px] leading-[1.6]">
        <div
          aria-hidden
          className="sticky left-0 shrink-0 select-none border-r border-line bg-surface-tertiary px-3 py-3 text-right text-fg-tertiary"
        >
          {lines.map((_, i) => (
            <div key={i}>{i + 1}</div>
          ))}
        </div>
        <pre className={cn("min-w-0 flex-1 px-4 py-3 text-fg-primary", wrap ? "whitespace-pre-wrap break-all" : "whitespace-pre")}>
          <code>{content}</code>
        </pre>
      </div>
    </div>
  );
}
