"use client";
// An SVG picture shown as an image (its scripts never run), with zoom.
import { useEffect, useState } from "react";
import { RotateCcw, ZoomIn, ZoomOut } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Toolbar, ToolButton } from "@/features/artifacts/components/toolbar";
import type { PreviewProps } from "@/features/artifacts/components/previews/preview-props";

export const zoomStep = (zoom: number, by: number) => Math.min(400, Math.max(25, zoom + by));

export function SvgView({ content }: PreviewProps) {
  const { t } = useTranslation("chat");
  const [zoom, setZoom] = useState(100);
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    const u = URL.createObjectURL(new Blob([content], { type: "image/svg+xml" }));
    setUrl(u);
    return () => URL.revokeObjectURL(u);
  }, [content]);
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="svg-view">
      <Toolbar label={<span data-testid="svg-zoom">{zoom}%</span>}>
        <ToolButton label={t("viewer.zoomOut")} testId="svg-zoom-out" onClick={() => setZoom((z) => zoomStep(z, -25))}>
          <ZoomOut />
        </ToolButton>
        <ToolButton label={t("viewer.resetZoom")} testId="svg-zoom-reset" onClick={() => setZoom(100)}>
          <RotateCcw />
        </ToolButton>
        <ToolButton label={t("viewer.zoomIn")} testId="svg-zoom-in" onClick={() => setZoom((z) => zoomStep(z, 25))}>
          <ZoomIn />
        </ToolButton>
      </Toolbar>
      <div className="flex min-h-0 flex-1 items-center justify-center overflow-auto bg-surface-secondary p-4">
        {url && (
          // eslint-disable-next-line @next/next/no-img-element
          <img
            src={url}
            alt={t("viewer.svgAlt")}
            data-testid="svg-image"
            className="max-w-full transition-transform duration-200"
            style={{ transform: `scale(${zoom / 100})`, transformOrigin: "center" }}
          />
        )}
      </div>
    </div>
  );
}
