"use client";
// Shows the first-start overlay until onboarding is completed (or an account is connected).
import { lazy, Suspense, useEffect, useState } from "react";
import { useSettingsStore } from "@/shared/stores/settings-store";
import { useAuthStore } from "@/features/account";

// Only a first start needs the overlay's code; until it has arrived a plain cover of the same
// colour keeps the page behind it out of sight.
const OnboardingOverlay = lazy(() =>
  import("@/features/onboarding/components/onboarding-overlay").then((m) => ({ default: m.OnboardingOverlay })),
);

export function OnboardingGate() {
  const completed = useSettingsStore((s) => s.hasCompletedOnboarding);
  const connected = useAuthStore((s) => s.isConnected);
  const [signingIn, setSigningIn] = useState(false);
  const show = !completed && (!connected || signingIn);
  useEffect(() => {
    if (completed) setSigningIn(false);
  }, [completed]);
  if (!show) return null;
  return (
    <Suspense fallback={<div className="fixed inset-0 z-[9998] bg-surface-primary" />}>
      <OnboardingOverlay onSignInStart={() => setSigningIn(true)} />
    </Suspense>
  );
}
