"use client";
// A popover whose code loads once the page has drawn. Until then its trigger is drawn as it will
// be; a press on it opens the popover as soon as the code is there, and a trigger that had the
// caret keeps it when the popover takes it over.
import { cloneElement, useEffect, useLayoutEffect, useRef, useState, type ComponentProps, type ReactElement, type ReactNode, type Ref } from "react";

type Lib = typeof import("@/shared/ui/popover");
let lib: Lib | null = null;
let loading: Promise<Lib> | null = null;
const loadPopover = () =>
  (loading ??= import("@/shared/ui/popover").then((m) => {
    lib = m;
    return m;
  }));

export function DeferredPopover({
  open,
  onOpenChange,
  trigger,
  content,
  children,
}: {
  open: boolean;
  onOpenChange(open: boolean): void;
  trigger: ReactElement<{ ref?: Ref<HTMLElement>; onClick?: () => void }>;
  content: Omit<ComponentProps<Lib["PopoverContent"]>, "children">;
  children: ReactNode;
}) {
  const [popover, setPopover] = useState<Lib | null>(lib);
  const button = useRef<HTMLElement>(null);
  const refocus = useRef(false);
  useEffect(() => {
    if (popover) return;
    let gone = false;
    const id = setTimeout(() => {
      void loadPopover().then((m) => {
        if (gone) return;
        refocus.current = !!button.current && document.activeElement === button.current;
        setPopover(m);
      });
    }, 0);
    return () => {
      gone = true;
      clearTimeout(id);
    };
  }, [popover]);
  useLayoutEffect(() => {
    if (!popover || !refocus.current) return;
    refocus.current = false;
    button.current?.focus();
  }, [popover]);

  const own = cloneElement(trigger, { ref: button });
  if (!popover)
    return cloneElement(own, {
      "aria-haspopup": "dialog",
      "aria-expanded": false,
      "data-state": "closed",
      onClick: () => onOpenChange(true),
    } as Record<string, unknown>);
  const { Popover, PopoverContent, PopoverTrigger } = popover;
  return (
    <Popover open={open} onOpenChange={onOpenChange}>
      <PopoverTrigger asChild>{own}</PopoverTrigger>
      <PopoverContent {...content}>{children}</PopoverContent>
    </Popover>
  );
}
