"use client";
// The one-line toolbar above every preview and viewer, its icon buttons and the copy button.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Check, Copy } from "lucide-react";
import { useTranslation } from "react-i18next";
import { WithTooltip } from "@/shared/ui/primitives";
import { joinClassNames as cn } from "@/shared/utils";

export function Toolbar({ label, children, testId }: { label: ReactNode; children?: ReactNode; testId?: string }) {
  return (
    <div
      className="flex h-9 shrink-0 items-center gap-2 border-b border-line bg-surface-tertiary px-3"
      data-testid={testId ?? "preview-toolbar"}
    >
      <span className="min-w-0 flex-1 truncate text-xs font-medium uppercase tracking-wide text-fg-secondary" data-testid="preview-label">
        {label}
      </span>
      <div className="flex shrink-0 items-center gap-0.5">{children}</div>
    </div>
  );
}

export const toolButton =
  "flex size-7 items-center justify-center rounded-md text-fg-secondary hover:bg-surface-secondary hover:text-fg-primary " +
  "disabled:opacity-40 disabled:hover:bg-transparent focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring [&_svg]:size-3.5";

export function ToolButton({
  label,
  onClick,
  disabled,
  children,
  testId,
  pressed,
}: {
  label: string;
  onClick?: () => void;
  disabled?: boolean;
  children: ReactNode;
  testId?: string;
  pressed?: boolean;
}) {
  return (
    <WithTooltip label={label}>
      <button
        type="button"
        aria-label={label}
        aria-pressed={pressed}
        className={toolButton}
        disabled={disabled}
        onClick={onClick}
        data-testid={testId}
      >
        {children}
      </button>
    </WithTooltip>
  );
}

/** Writes `text` to the clipboard and shows a check mark for two seconds. */
export function CopyButton({ text, label, successClass }: { text: string; label?: string; successClass?: string }) {
  const { t } = useTranslation("chat");
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  return (
    <ToolButton
      label={label ?? t("viewer.copy")}
      testId="preview-copy"
      onClick={() => {
        navigator.clipboard
          ?.writeText(text)
          .then(() => {
            setCopied(true);
            if (timer.current) clearTimeout(timer.current);
            timer.current = setTimeout(() => setCopied(false), 2000);
          })
          .catch(() => {});
      }}
    >
      {copied ? <Check className={cn(successClass)} /> : <Copy />}
    </ToolButton>
  );
}

export { saveBlob } from "@/shared/download";

export function SourceBlock({ text }: { text: string }) {
  return (
    <pre className="min-h-0 flex-1 overflow-auto whitespace-pre-wrap break-words bg-surface-secondary p-4 font-mono text-[13px] leading-relaxed text-fg-primary" data-testid="preview-source">
      {text}
    </pre>
  );
}

export function Spinner({ cover = false }: { cover?: boolean }) {
  const { t } = useTranslation("chat");
  return (
    <div
      className={cn("flex items-center justify-center", cover ? "absolute inset-0 z-10 bg-surface-primary" : "h-full")}
      role="status"
      aria-label={t("viewer.loading")}
      data-testid="preview-spinner"
    >
      <span className="size-5 animate-spin rounded-full border-2 border-line border-t-brand" />
    </div>
  );
}
