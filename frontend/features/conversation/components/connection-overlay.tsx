"use client";
import { useTranslation } from "react-i18next";
import { RefreshCw, WifiOff } from "lucide-react";
import { Button } from "@/shared/ui/button";
import { useConnectionStore } from "@/features/chat";

/** Shown over the conversation while the stream connection is lost. */
export function ConnectionOverlay() {
  const { t } = useTranslation("chat");
  const status = useConnectionStore((s) => s.status);
  if (status !== "disconnected") return null;
  return (
    <div className="absolute inset-0 z-40 flex flex-col items-center justify-center gap-3 bg-surface-primary/90 text-center">
      <WifiOff className="size-10 text-fg-tertiary" />
      <h2 className="text-lg font-semibold">{t("unableToConnect")}</h2>
      <p className="text-sm text-fg-secondary">{t("unableToConnectHint")}</p>
      <Button variant="outline" onClick={() => window.location.reload()}>
        <RefreshCw />
        {t("retryConnection")}
      </Button>
    </div>
  );
}
