"use client";
// The three right-hand panels. Their stores close one another, so at most one is open; on wide
// windows the leaving column finishes its exit before the next one enters.
import { AnimatePresence } from "motion/react";
import { useIsLargeScreen } from "@/shared/use-media-query";
import { ActivityPanel, useActivityStore } from "@/features/activity";
import { ArtifactPanel, useArtifactStore } from "@/features/artifacts";
import { PlanReviewPanel, usePlanReviewStore } from "@/features/plan-review";

export function SidePanels() {
  const large = useIsLargeScreen();
  const activityOpen = useActivityStore((s) => s.isOpen);
  const artifactOpen = useArtifactStore((s) => s.isOpen);
  const planOpen = usePlanReviewStore((s) => s.isOpen);
  if (!large)
    return (
      <>
        <ActivityPanel wide={false} />
        <ArtifactPanel wide={false} />
        <PlanReviewPanel wide={false} />
      </>
    );
  return (
    <AnimatePresence mode="wait">
      {artifactOpen ? (
        <ArtifactPanel key="artifact" wide />
      ) : planOpen ? (
        <PlanReviewPanel key="plan-review" wide />
      ) : activityOpen ? (
        <ActivityPanel key="activity" wide />
      ) : null}
    </AnimatePresence>
  );
}
