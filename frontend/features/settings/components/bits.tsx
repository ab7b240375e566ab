"use client";
// Small pieces the settings panels share.
import type { ReactNode } from "react";
import { AlertCircle } from "lucide-react";
import { joinClassNames } from "@/shared/utils";

export function ErrorLine({ text, testId }: { text: string | null; testId?: string }) {
  if (!text) return null;
  return (
    <p role="alert" data-testid={testId} className="mt-2 flex items-center gap-1.5 text-xs text-destructive">
      <AlertCircle className="size-3.5 shrink-0" /> {text}
    </p>
  );
}

/** A rounded bordered choice; the chosen one carries the brand border and a faint tint. */
export function ChoiceTile({
  chosen,
  onClick,
  children,
  className,
  testId,
}: {
  chosen: boolean;
  onClick: () => void;
  children: ReactNode;
  className?: string;
  testId?: string;
}) {
  return (
    <button
      type="button"
      aria-pressed={chosen}
      data-testid={testId}
      onClick={onClick}
      className={joinClassNames(
        "relative flex items-center justify-center gap-2 rounded-xl border px-3 py-3 text-sm transition-colors",
        "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2",
        chosen ? "border-brand bg-brand/5 text-fg-primary" : "border-line text-fg-secondary hover:bg-surface-secondary",
        className,
      )}
    >
      {children}
    </button>
  );
}

export function Section({ title, icon, children, testId }: { title: string; icon?: ReactNode; children: ReactNode; testId?: string }) {
  return (
    <section className="py-6" data-testid={testId} aria-label={title}>
      <h2 className="mb-3 flex items-center gap-2 text-sm font-semibold">
        {icon}
        {title}
      </h2>
      {children}
    </section>
  );
}
