"use client";
// The three right-hand panels. Their stores close one another, so at most one is open; on wide
// windows the leaving column finishes its exit before the next one enters. Each panel's code loads
// when it first opens; this view with the first panel that opens.
import { lazy, Suspense, useState } from "react";
import { AnimatePresence } from "motion/react";
import { useIsLargeScreen } from "@/shared/use-media-query";
import { useActivityStore } from "@/features/activity";
import { useArtifactStore } from "@/features/artifacts";
import { usePlanReviewStore } from "@/features/plan-review";
import { MotionRoot } from "@/shared/ui/motion-root";

const ActivityPanel = lazy(() => import("@/features/activity").then((m) => ({ default: m.ActivityPanel })));
const ArtifactPanel = lazy(() => import("@/features/artifacts").then((m) => ({ default: m.ArtifactPanel })));
const PlanReviewPanel = lazy(() => import("@/features/plan-review").then((m) => ({ default: m.PlanReviewPanel })));

/** True from the first time `open` is, so a sheet stays mounted for its closing animation. */
function useOpenedOnce(open: boolean) {
  const [opened, setOpened] = useState(open);
  if (open && !opened) setOpened(true);
  return opened || open;
}

function SidePanelsViewBody() {
  const large = useIsLargeScreen();
  const activityOpen = useActivityStore((s) => s.isOpen);
  const artifactOpen = useArtifactStore((s) => s.isOpen);
  const planOpen = usePlanReviewStore((s) => s.isOpen);
  const activityUsed = useOpenedOnce(activityOpen);
  const artifactUsed = useOpenedOnce(artifactOpen);
  const planUsed = useOpenedOnce(planOpen);
  if (!large)
    return (
      <>
        <Suspense fallback={null}>{activityUsed && <ActivityPanel wide={false} />}</Suspense>
        <Suspense fallback={null}>{artifactUsed && <ArtifactPanel wide={false} />}</Suspense>
        <Suspense fallback={null}>{planUsed && <PlanReviewPanel wide={false} />}</Suspense>
      </>
    );
  return (
    <AnimatePresence mode="wait">
      {artifactOpen ? (
        <Suspense key="artifact" fallback={null}>
          <ArtifactPanel wide />
        </Suspense>
      ) : planOpen ? (
        <Suspense key="plan-review" fallback={null}>
          <PlanReviewPanel wide />
        </Suspense>
      ) : activityOpen ? (
        <Suspense key="activity" fallback={null}>
          <ActivityPanel wide />
        </Suspense>
      ) : null}
    </AnimatePresence>
  );
}

// The panels animate in and out under their own animation root.
export function SidePanelsView() {
  return (
    <MotionRoot>
      <SidePanelsViewBody />
    </MotionRoot>
  );
}
