"use client";
import { RefreshCw, WifiOff } from "lucide-react";
import { Button } from "@/shared/ui/button";
import { useConnectionStore } from "@/features/chat/connection-store";

/** Shown over the conversation while the stream connection is lost. */
export function ConnectionOverlay() {
  const status = useConnectionStore((s) => s.status);
  if (status !== "disconnected") return null;
  return (
    <div className="absolute inset-0 z-40 flex flex-col items-center justify-center gap-3 bg-[var(--surface-primary)]/90 text-center">
      <WifiOff className="size-10 text-[var(--text-tertiary)]" />
      <h2 className="text-lg font-semibold">Unable to connect</h2>
      <p className="text-sm text-[var(--text-secondary)]">Make sure the backend server is running and try again.</p>
      <Button variant="outline" onClick={() => window.location.reload()}>
        <RefreshCw />
        Retry connection
      </Button>
    </div>
  );
}
