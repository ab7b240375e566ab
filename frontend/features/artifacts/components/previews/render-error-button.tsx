"use client";
// Hands a repair request for an artifact that failed to render to the composer (nothing is sent).
import { Wrench } from "lucide-react";
import { useTranslation } from "react-i18next";
import { useArtifactStore } from "@/features/artifacts/artifact-store";
import { fixMessage } from "@/features/artifacts/fix-message";
import { Button } from "@/shared/ui/button";

export function RenderErrorButton({ error, artifactType, artifactTitle }: { error: string; artifactType?: string; artifactTitle?: string }) {
  const { t } = useTranslation("chat");
  const requestFix = useArtifactStore((s) => s.requestFix);
  return (
    <Button variant="outline" size="sm" data-testid="render-error-button" onClick={() => requestFix(fixMessage(error, artifactType, artifactTitle))}>
      <Wrench />
      {t("viewer.tryFixing")}
    </Button>
  );
}
