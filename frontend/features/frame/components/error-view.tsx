"use client";
// What a view that failed leaves in its place: a short note and the way back to the chat.
import { useTranslation } from "react-i18next";
import { TriangleAlert } from "lucide-react";
import { Button } from "@/shared/ui/button";

export function ErrorView({ onBack }: { onBack(): void }) {
  const { t } = useTranslation("common");
  return (
    <div role="alert" data-testid="error-view" className="flex flex-1 flex-col items-center justify-center gap-3 p-8 text-center">
      <TriangleAlert className="size-8 text-warning" aria-hidden />
      <h1 className="text-lg font-semibold">{t("errorTitle")}</h1>
      <p className="max-w-sm text-sm text-fg-secondary">{t("errorBody")}</p>
      <Button data-testid="error-back-to-chat" onClick={onBack}>
        {t("backToChat")}
      </Button>
    </div>
  );
}
