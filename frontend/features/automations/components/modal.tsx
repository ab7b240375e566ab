"use client";
import { useEffect, useRef, type ReactNode } from "react";
import { useModalLayer } from "@/shared/ui/modal-focus";

/** A dimmed overlay over the window with a centred panel; a click outside or Escape closes it. */
export function Modal({ onClose, children, label }: { onClose: () => void; children: ReactNode; label: string }) {
  const layer = useRef<HTMLDivElement>(null);
  useModalLayer(layer);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-4" onClick={onClose}>
      <div
        ref={layer}
        tabIndex={-1}
        style={{ outline: "none" }}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        className="w-full max-w-lg rounded-xl border border-line bg-surface-primary text-fg-primary shadow-raised-lg"
        onClick={(e) => e.stopPropagation()}
      >
        {children}
      </div>
    </div>
  );
}
