"use client";
// Animation settings and the animation engine for the motion components below it. Each view that
// animates puts one at its root (it loads with that view, not with the empty page); the engine's
// features arrive after the view's first frame, which the components draw without them.
import type { ReactNode } from "react";
import { LazyMotion, MotionConfig } from "motion/react";

const features = () => import("@/shared/motion-features").then((m) => m.default);

export function MotionRoot({ children }: { children: ReactNode }) {
  return (
    <MotionConfig reducedMotion="user">
      <LazyMotion features={features}>{children}</LazyMotion>
    </MotionConfig>
  );
}
