"use client";
// Dialog and sheet (a dialog at an edge of the window).
import * as React from "react";
import * as DialogPrimitive from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import { useTranslation } from "react-i18next";
import { joinClassNames as cn } from "@/shared/utils";

export const Dialog = DialogPrimitive.Root;
export const DialogTrigger = DialogPrimitive.Trigger;
export const DialogClose = DialogPrimitive.Close;

function Overlay() {
  return <DialogPrimitive.Overlay className="fixed inset-0 z-50 bg-black/50" />;
}

function CloseButton() {
  const { t } = useTranslation("common");
  return (
    <DialogPrimitive.Close className="absolute right-4 top-4 rounded-sm opacity-70 hover:opacity-100">
      <X className="size-4" />
      <span className="sr-only">{t("close")}</span>
    </DialogPrimitive.Close>
  );
}

export function DialogContent({ className, children, ...props }: React.ComponentProps<typeof DialogPrimitive.Content>) {
  return (
    <DialogPrimitive.Portal>
      <Overlay />
      <DialogPrimitive.Content
        className={cn(
          "fixed left-1/2 top-1/2 z-50 w-[calc(100%-2rem)] max-w-lg -translate-x-1/2 -translate-y-1/2 rounded-2xl border border-line",
          "bg-surface-primary p-6 shadow-raised-lg",
          className,
        )}
        {...props}
      >
        {children}
        <CloseButton />
      </DialogPrimitive.Content>
    </DialogPrimitive.Portal>
  );
}

export function DialogHeader({ className, ...props }: React.HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("flex flex-col gap-1.5", className)} {...props} />;
}
export function DialogTitle({ className, ...props }: React.ComponentProps<typeof DialogPrimitive.Title>) {
  return <DialogPrimitive.Title className={cn("text-lg font-semibold", className)} {...props} />;
}
export function DialogDescription({ className, ...props }: React.ComponentProps<typeof DialogPrimitive.Description>) {
  return <DialogPrimitive.Description className={cn("text-sm text-fg-secondary", className)} {...props} />;
}

export const Sheet = DialogPrimitive.Root;

const SHEET_SIDES = {
  left: "inset-y-0 left-0 h-full w-[260px] border-r",
  right: "inset-y-0 right-0 h-full w-3/4 border-l sm:max-w-sm",
  top: "inset-x-0 top-0 border-b",
  bottom: "inset-x-0 bottom-0 border-t",
};

/**
 * The sheet's hidden title and description are the navigation's unless the caller names its own;
 * a caller whose content has its own close button drops the sheet's (one close per sheet).
 */
export function SheetContent({
  side = "left",
  className,
  children,
  title,
  description,
  closeButton = true,
  ...props
}: React.ComponentProps<typeof DialogPrimitive.Content> & {
  side?: keyof typeof SHEET_SIDES;
  title?: string;
  description?: string;
  closeButton?: boolean;
}) {
  const { t } = useTranslation("common");
  return (
    <DialogPrimitive.Portal>
      <Overlay />
      <DialogPrimitive.Content
        className={cn(
          "fixed z-50 flex flex-col border-line bg-sidebar shadow-raised-lg",
          SHEET_SIDES[side],
          className,
        )}
        {...props}
      >
        <DialogPrimitive.Title className="sr-only">{title ?? t("navigation")}</DialogPrimitive.Title>
        <DialogPrimitive.Description className="sr-only">{description ?? t("sidebarNavigation")}</DialogPrimitive.Description>
        {children}
        {closeButton && <CloseButton />}
      </DialogPrimitive.Content>
    </DialogPrimitive.Portal>
  );
}
