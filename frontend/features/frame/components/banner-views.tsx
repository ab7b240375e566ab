"use client";
// The animated parts of the frame's banners, loaded when one is first shown: the connection
// banner and the desktop window's splash.
import { useTranslation } from "react-i18next";
import { AnimatePresence } from "motion/react";
import * as m from "motion/react-m";
import { RefreshCw, WifiOff } from "lucide-react";
import { useConnectionStore } from "@/features/chat";
import { Logo } from "@/shared/ui/primitives";
import { MotionRoot } from "@/shared/ui/motion-root";

/** `appear`: whether the banner slides in when it mounts shown. */
function ConnectionBannerViewBody({ appear }: { appear: boolean }) {
  const { t } = useTranslation("common");
  const status = useConnectionStore((s) => s.status);
  const show = status === "reconnecting" || status === "disconnected";
  return (
    <AnimatePresence initial={appear}>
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

/** The splash's animated view; `phase` is kept by SplashScreen. */
function SplashViewBody({ phase }: { phase: "off" | "show" | "leave" }) {
  const { t } = useTranslation("common");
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

export function ConnectionBannerView({ appear }: { appear: boolean }) {
  return (
    <MotionRoot>
      <ConnectionBannerViewBody appear={appear} />
    </MotionRoot>
  );
}

export function SplashView({ phase }: { phase: "off" | "show" | "leave" }) {
  return (
    <MotionRoot>
      <SplashViewBody phase={phase} />
    </MotionRoot>
  );
}
