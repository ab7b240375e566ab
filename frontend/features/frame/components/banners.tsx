"use client";
// Connection banner, upgrade dialog, route progress bar and splash of the application frame.
import { useEffect, useRef, useState } from "react";
import Link from "next/link";
import { usePathname } from "next/navigation";
import { useTranslation } from "react-i18next";
import { AnimatePresence } from "motion/react";
import * as m from "motion/react-m";
import { Clock, CreditCard, RefreshCw, Sparkles, WifiOff } from "lucide-react";
import { useConnectionStore, useUpgradeStore } from "@/features/chat";
import { Button } from "@/shared/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle, Logo } from "@/shared/ui/primitives";

export function ConnectionBanner() {
  const { t } = useTranslation("common");
  const status = useConnectionStore((s) => s.status);
  const show = status === "reconnecting" || status === "disconnected";
  return (
    <AnimatePresence initial={false}>
      {show && (
        <m.div
          key="banner"
          data-testid="connection-banner"
          initial={{ height: 0, opacity: 0 }}
          animate={{ height: "auto", opacity: 1 }}
          exit={{ height: 0, opacity: 0 }}
          transition={{ duration: 0.2, ease: "easeInOut" }}
          className="shrink-0 overflow-hidden"
        >
          {status === "reconnecting" ? (
            <div className="flex items-center justify-center gap-2 bg-[color-mix(in_srgb,var(--color-warning)_10%,transparent)] py-1.5 text-sm font-medium text-warning">
              <RefreshCw className="size-3 animate-spin" />
              {t("reconnecting")}
            </div>
          ) : (
            <div className="flex items-center justify-center gap-2 bg-[color-mix(in_srgb,var(--color-destructive)_10%,transparent)] py-1.5 text-sm font-medium text-destructive">
              <WifiOff className="size-3" />
              {t("connectionLost")}
            </div>
          )}
        </m.div>
      )}
    </AnimatePresence>
  );
}

export function UpgradeDialog() {
  const { t } = useTranslation("billing");
  const reason = useUpgradeStore((s) => s.upgradeReason);
  const dismiss = useUpgradeStore((s) => s.dismissUpgrade);
  const quota = reason === "quota_exceeded";
  return (
    <Dialog open={reason !== null} onOpenChange={(open) => !open && dismiss()}>
      <DialogContent className="max-w-sm text-center" data-testid="upgrade-dialog">
        <DialogHeader className="items-center">
          <div className="mb-2 flex size-12 items-center justify-center rounded-full bg-surface-secondary">
            {quota ? <Clock className="size-6" /> : <Sparkles className="size-6" />}
          </div>
          <DialogTitle>{quota ? t("dailyFreeQuotaReached") : t("creditsRequired")}</DialogTitle>
          <DialogDescription>{quota ? t("quotaExceededDesc") : t("creditsRequiredDesc")}</DialogDescription>
        </DialogHeader>
        <div className="mt-4 flex flex-col gap-2">
          <Button asChild className="w-full">
            <Link href="/billing" onClick={dismiss}>
              <CreditCard className="size-4" />
              {t("buyCredits")}
            </Link>
          </Button>
          <Button variant="ghost" className="w-full" onClick={dismiss}>
            {quota ? t("tryAgainTomorrow") : t("useFreeModel")}
          </Button>
        </div>
      </DialogContent>
    </Dialog>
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
  const { t } = useTranslation("common");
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
  return (
    <AnimatePresence>
      {phase !== "off" && (
        <m.div
          key="splash"
          data-testid="splash"
          exit={{ opacity: 0, transition: { duration: 0.5 } }}
          className="fixed inset-0 z-[9999] flex flex-col items-center justify-center bg-surface-primary"
        >
          <m.div
            initial={{ opacity: 0, scale: 0.8 }}
            animate={{ opacity: 1, scale: phase === "leave" ? [1, 1.05, 1] : [1, 1.03, 1] }}
            transition={{ opacity: { duration: 0.3 }, scale: { duration: 1.2, repeat: 2, repeatType: "reverse" } }}
          >
            <m.div initial={{ opacity: 0 }} animate={{ opacity: 1 }} transition={{ delay: 0.2, duration: 1 }}>
              <Logo size={120} />
            </m.div>
          </m.div>
          <m.div
            className="mt-8 text-center"
            initial={{ opacity: 0, y: 10 }}
            animate={{ opacity: 1, y: 0 }}
            transition={{ delay: 1.4, duration: 0.6 }}
          >
            <div className="text-2xl font-semibold tracking-[0.3em]">VELMORA</div>
            <div className="mt-1 text-sm text-fg-tertiary">{t("tagline")}</div>
          </m.div>
          <m.div
            className="mt-12 flex gap-2"
            initial={{ opacity: 0 }}
            animate={{ opacity: phase === "leave" ? 0 : 0.5 }}
            transition={{ delay: phase === "leave" ? 0 : 1.6, duration: 0.3 }}
          >
            {[0, 1, 2].map((i) => (
              <m.span
                key={i}
                className="size-2 rounded-full bg-brand"
                animate={{ scale: [1, 1.3, 1], opacity: [0.3, 1, 0.3] }}
                transition={{ duration: 1.2, repeat: 4, delay: i * 0.2 }}
              />
            ))}
          </m.div>
        </m.div>
      )}
    </AnimatePresence>
  );
}
