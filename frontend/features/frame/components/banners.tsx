"use client";
// Connection banner, upgrade dialog, route progress bar and splash of the application frame.
import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { usePathname } from "next/navigation";
import { useConnectionStore, useUpgradeStore } from "@/features/chat";

// The banners' animated views arrive in a chunk of their own when one is first needed.
const ConnectionBannerView = lazy(() =>
  import("@/features/frame/components/banner-views").then((m) => ({ default: m.ConnectionBannerView })),
);
const SplashView = lazy(() => import("@/features/frame/components/banner-views").then((m) => ({ default: m.SplashView })));

export function ConnectionBanner() {
  const status = useConnectionStore((s) => s.status);
  const show = status === "reconnecting" || status === "disconnected";
  const [shownAtStart] = useState(show);
  const [needed, setNeeded] = useState(show);
  if (show && !needed) setNeeded(true);
  if (!needed) return null;
  return (
    <Suspense fallback={null}>
      <ConnectionBannerView appear={!shownAtStart} />
    </Suspense>
  );
}

const UpgradeDialogView = lazy(() => import("@/features/frame/components/upgrade-dialog").then((m) => ({ default: m.UpgradeDialogView })));

/** The dialog (its code loads with the first time it is needed) that offers credits when a reply is refused. */
export function UpgradeDialog() {
  const asked = useUpgradeStore((s) => s.upgradeReason !== null);
  const [used, setUsed] = useState(asked);
  if (asked && !used) setUsed(true);
  if (!used) return null;
  return (
    <Suspense fallback={null}>
      <UpgradeDialogView />
    </Suspense>
  );
}

const STEPS: [number, number][] = [
  [0, 20],
  [100, 40],
  [200, 70],
  [350, 90],
  [500, 100],
];

export function RouteProgressBar() {
  const path = usePathname();
  const last = useRef<string | null>(null);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const [state, setState] = useState<{ visible: boolean; pct: number }>({ visible: false, pct: 0 });

  useEffect(() => {
    if (last.current === null) {
      last.current = path;
      return;
    }
    if (last.current === path) return;
    last.current = path;
    for (const id of timers.current) clearTimeout(id);
    setState({ visible: true, pct: 0 });
    timers.current = STEPS.map(([at, pct]) => setTimeout(() => setState({ visible: true, pct }), at));
    timers.current.push(setTimeout(() => setState({ visible: false, pct: 100 }), 700));
  }, [path]);

  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  if (!state.visible) return null;
  return (
    <div
      data-testid="route-progress"
      className="fixed left-0 top-0 z-50 h-0.5"
      style={{
        width: `${state.pct}%`,
        opacity: state.pct >= 100 ? 0 : 1,
        transition: "width 300ms ease-out, opacity 200ms",
        background: "linear-gradient(to right, var(--brand-primary), color-mix(in srgb, var(--brand-primary) 60%, transparent))",
        boxShadow: "0 0 8px var(--brand-primary), 0 0 4px var(--brand-primary)",
      }}
    />
  );
}

let splashShown = false;

export function SplashScreen({ enabled }: { enabled: boolean }) {
  const [phase, setPhase] = useState<"off" | "show" | "leave">(() => {
    if (!enabled || splashShown) return "off";
    splashShown = true;
    return "show";
  });
  useEffect(() => {
    if (phase === "off") return;
    const a = setTimeout(() => setPhase("leave"), 1800);
    const b = setTimeout(() => setPhase("off"), 2200);
    return () => {
      clearTimeout(a);
      clearTimeout(b);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const [used] = useState(phase !== "off");
  if (!used) return null;
  // Until its view has arrived the splash is what its first frame shows: the plain background.
  return (
    <Suspense fallback={phase === "off" ? null : <div data-testid="splash" className="fixed inset-0 z-[9999] bg-surface-primary" />}>
      <SplashView phase={phase} />
    </Suspense>
  );
}
