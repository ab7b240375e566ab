"use client";
// The submitted plan, read-only: its title, the plan as Markdown and the files it will change.
// The decision itself is taken in the conversation's decision card.
import { lazy, Suspense, useEffect } from "react";
import { useTranslation } from "react-i18next";
import { ClipboardList, FileCode2 } from "lucide-react";
import { PanelCloseButton, PanelColumn, PanelSheet } from "@/shared/ui/side-panel";
import { usePlanReviewStore } from "@/features/plan-review/plan-review-store";

const PlanMarkdown = lazy(() => import("@/features/plan-review/components/plan-markdown"));

const PLAN_STYLE =
  "text-sm leading-relaxed text-fg-secondary " +
  "[&_h1]:mb-2 [&_h1]:mt-4 [&_h1]:text-lg [&_h1]:font-semibold [&_h1]:text-fg-primary " +
  "[&_h2]:mb-2 [&_h2]:mt-4 [&_h2]:text-base [&_h2]:font-semibold [&_h2]:text-fg-primary " +
  "[&_h3]:mb-1 [&_h3]:mt-3 [&_h3]:text-sm [&_h3]:font-semibold [&_h3]:text-fg-primary " +
  "[&_p]:my-2 [&_ul]:my-2 [&_ul]:list-disc [&_ul]:pl-5 [&_ol]:my-2 [&_ol]:list-decimal [&_ol]:pl-5 [&_li]:my-0.5 " +
  "[&_code]:font-mono [&_code]:text-xs [&_pre]:my-2 [&_pre]:overflow-x-auto [&_pre]:rounded-md [&_pre]:bg-surface-secondary [&_pre]:p-3 " +
  "[&_strong]:text-fg-primary [&_table]:my-2 [&_td]:border [&_td]:border-line [&_td]:px-2 " +
  "[&_th]:border [&_th]:border-line [&_th]:px-2 [&_a]:text-brand [&_a]:underline";

export function PlanReviewContent() {
  const { t } = useTranslation("chat");
  const plan = usePlanReviewStore((s) => s.planData);
  const close = usePlanReviewStore((s) => s.close);
  if (!plan) return null;
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="plan-review-content">
      <header className="flex shrink-0 items-start gap-2 border-b border-line px-4 py-3">
        <ClipboardList className="mt-0.5 size-4 shrink-0 text-fg-secondary" />
        <div className="min-w-0 flex-1">
          <span className="inline-block rounded-full bg-[color-mix(in_srgb,var(--brand-primary)_10%,transparent)] px-2 py-0.5 text-[11px] font-medium text-brand">
            {t("planReadyForReview")}
          </span>
          <p className="mt-1 text-xs text-fg-tertiary">{t("planSelectText")}</p>
        </div>
        <PanelCloseButton onClick={close} label={t("close")} />
      </header>
      <h2 className="shrink-0 px-4 pt-3 text-base font-semibold text-fg-primary" data-testid="plan-review-title">
        {plan.title}
      </h2>
      <div className="min-h-0 flex-1 overflow-y-auto px-4 pb-4">
        <div className={PLAN_STYLE} data-testid="plan-review-body">
          <Suspense fallback={<p className="whitespace-pre-wrap">{plan.plan}</p>}>
            <PlanMarkdown text={plan.plan} />
          </Suspense>
        </div>
        {plan.filesToModify.length > 0 && (
          <section className="mt-4 border-t border-line pt-3" data-testid="plan-review-files">
            <h3 className="mb-2 flex items-center gap-1.5 text-xs font-medium text-fg-secondary">
              <FileCode2 className="size-3.5" />
              {t("planFilesToModify")}
            </h3>
            <div className="flex flex-wrap gap-1.5">
              {plan.filesToModify.map((path, i) => (
                <span key={`${path}-${i}`} className="rounded-md bg-surface-secondary px-2 py-0.5 font-mono text-[11px] text-fg-primary">
                  {path}
                </span>
              ))}
            </div>
          </section>
        )}
      </div>
    </div>
  );
}

export function PlanReviewPanel({ wide }: { wide: boolean }) {
  const { t } = useTranslation("chat");
  const isOpen = usePlanReviewStore((s) => s.isOpen);
  const width = usePlanReviewStore((s) => s.panelWidth);
  const close = usePlanReviewStore((s) => s.close);
  const updateWidth = usePlanReviewStore((s) => s.updateWidth);
  useEffect(() => {
    if (!isOpen) return;
    window.addEventListener("resize", updateWidth);
    return () => window.removeEventListener("resize", updateWidth);
  }, [isOpen, updateWidth]);
  if (wide)
    return (
      <PanelColumn width={width} testId="plan-review-panel">
        <PlanReviewContent />
      </PanelColumn>
    );
  return (
    <PanelSheet
      open={isOpen}
      onClose={close}
      title={t("planReviewSheet")}
      description={t("planReviewSheetDesc")}
      size="wide"
      testId="plan-review-panel"
    >
      <PlanReviewContent />
    </PanelSheet>
  );
}
