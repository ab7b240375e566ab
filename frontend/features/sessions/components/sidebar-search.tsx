"use client";
// The sidebar's search field; it slides open and shut. Loaded with the first search (the empty
// page needs no animation engine), it takes the caret once open.
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { AnimatePresence } from "motion/react";
import * as m from "motion/react-m";
import { useSidebarStore } from "@/features/sessions/sidebar-store";
import { MotionRoot } from "@/shared/ui/motion-root";

/** `appear`: whether the field slides in when it mounts open. */
function SidebarSearchBody({ appear }: { appear: boolean }) {
  const { t } = useTranslation("common");
  const isSearchOpen = useSidebarStore((s) => s.isSearchOpen);
  const searchQuery = useSidebarStore((s) => s.searchQuery);
  const setSearchQuery = useSidebarStore((s) => s.setSearchQuery);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!isSearchOpen) return;
    const id = setTimeout(() => field.current?.focus(), 50);
    return () => clearTimeout(id);
  }, [isSearchOpen]);
  return (
    <AnimatePresence initial={appear}>
      {isSearchOpen && (
        <m.div
          initial={{ height: 0, opacity: 0 }}
          animate={{ height: "auto", opacity: 1 }}
          exit={{ height: 0, opacity: 0 }}
          transition={{ duration: 0.15, ease: "easeOut" }}
          className="overflow-hidden px-1 py-1"
        >
          <input
            ref={field}
            type="search"
            name="sidebar-search"
            autoComplete="one-time-code"
            data-form-type="other"
            value={searchQuery}
            onChange={(e) => setSearchQuery(e.target.value)}
            placeholder={t("searchConversations")}
            className="h-8 w-full rounded-md border border-line bg-transparent px-2 text-sm outline-none focus:ring-1 focus:ring-ring"
          />
        </m.div>
      )}
    </AnimatePresence>
  );
}

export function SidebarSearch({ appear }: { appear: boolean }) {
  return (
    <MotionRoot>
      <SidebarSearchBody appear={appear} />
    </MotionRoot>
  );
}
