"use client";
// The two forms of a right-hand panel: from 1024 px a column fixed to the right edge (below the
// desktop title bar) that grows in and out; on narrower windows a sheet from the right.
import type { ReactNode } from "react";
import * as m from "motion/react-m";
import { X } from "lucide-react";
import { IS_DESKTOP } from "@/shared/desktop";
import { TITLE_BAR_HEIGHT } from "@/shared/api/endpoints";
import { Sheet, SheetContent } from "@/shared/ui/dialog";

/** The wide form. The frame mounts it inside its presence group, so it also animates out. */
export function PanelColumn({ width, testId, children }: { width: number; testId: string; children: ReactNode }) {
  return (
    <m.aside
      data-testid={testId}
      initial={{ width: 0, opacity: 0 }}
      animate={{ width, opacity: 1 }}
      exit={{ width: 0, opacity: 0 }}
      transition={{ duration: 0.2, ease: "easeOut" }}
      className="fixed bottom-0 right-0 z-30 flex flex-col overflow-hidden border-l border-line bg-surface-primary"
      style={{ top: IS_DESKTOP ? TITLE_BAR_HEIGHT : 0 }}
    >
      <div className="relative flex h-full min-w-0 flex-col" style={{ width }}>
        {children}
      </div>
    </m.aside>
  );
}

const SHEET_WIDTHS = {
  wide: "w-[90%] sm:max-w-[520px]",
  narrow: "w-[85%] sm:max-w-[380px]",
};

/** The narrow form: the shared sheet with the panel's own hidden title and description. */
export function PanelSheet({
  open,
  onClose,
  title,
  description,
  size,
  testId,
  children,
}: {
  open: boolean;
  onClose(): void;
  title: string;
  description: string;
  size: keyof typeof SHEET_WIDTHS;
  testId: string;
  children: ReactNode;
}) {
  return (
    <Sheet open={open} onOpenChange={(next) => !next && onClose()}>
      <SheetContent
        side="right"
        data-testid={testId}
        title={title}
        description={description}
        closeButton={false}
        className={`bg-surface-primary ${SHEET_WIDTHS[size]}`}
      >
        <div className="flex h-full min-h-0 flex-col">{children}</div>
      </SheetContent>
    </Sheet>
  );
}

/** The header's close button of every panel. */
export function PanelCloseButton({ onClick, label }: { onClick(): void; label: string }) {
  return (
    <button
      type="button"
      aria-label={label}
      onClick={onClick}
      className="flex size-7 shrink-0 items-center justify-center rounded-md text-fg-secondary hover:bg-surface-secondary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
    >
      <X className="size-4" />
    </button>
  );
}
