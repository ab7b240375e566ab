"use client";
// The right-hand panels' place in the frame: nothing until one first opens, then their view
// (see side-panels-view), loaded with it.
import { lazy, Suspense, useState } from "react";
import { useActivityStore } from "@/features/activity";
import { useArtifactStore } from "@/features/artifacts";
import { usePlanReviewStore } from "@/features/plan-review";

const SidePanelsView = lazy(() => import("@/features/frame/components/side-panels-view").then((m) => ({ default: m.SidePanelsView })));

export function SidePanels() {
  const activityOpen = useActivityStore((s) => s.isOpen);
  const artifactOpen = useArtifactStore((s) => s.isOpen);
  const planOpen = usePlanReviewStore((s) => s.isOpen);
  const anyOpen = activityOpen || artifactOpen || planOpen;
  const [used, setUsed] = useState(anyOpen);
  if (anyOpen && !used) setUsed(true);
  if (!used) return null;
  return (
    <Suspense fallback={null}>
      <SidePanelsView />
    </Suspense>
  );
}
