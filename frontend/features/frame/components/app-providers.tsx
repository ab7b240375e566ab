"use client";
// Root of every page: translations, the backend address in the desktop window, animation
// settings, theme, query cache and notifications.
import { useEffect, useSyncExternalStore, type ReactNode } from "react";
import { QueryClientProvider } from "@tanstack/react-query";
import { ThemeProvider } from "next-themes";
import { LazyMotion, MotionConfig } from "motion/react";
import { Toaster } from "sonner";
import { I18nextProvider } from "react-i18next";
import { setupI18n } from "@/shared/i18n";
import { IS_DESKTOP } from "@/shared/desktop";
import { getApiBaseUrl } from "@/shared/api/client";
import { TITLE_BAR_HEIGHT } from "@/shared/api/endpoints";
import { queryClient } from "@/shared/api/query-client";
import { DEFAULT_THEME, THEME_STORAGE_KEY } from "@/shared/theme/theme-script";

const i18n = setupI18n();

// Motion components draw their first frame without it; they animate once it has arrived.
const motionFeatures = () => import("@/shared/motion-features").then((m) => m.default);

// In the desktop window nothing renders until the shell has answered (or failed to answer) the
// backend address, so views may build addresses synchronously.
let addressSettled = !IS_DESKTOP;
const listeners = new Set<() => void>();
if (IS_DESKTOP) {
  getApiBaseUrl()
    .catch(() => {})
    .finally(() => {
      addressSettled = true;
      for (const l of listeners) l();
    });
}
const subscribe = (l: () => void) => {
  listeners.add(l);
  return () => listeners.delete(l);
};

function RootLanguage() {
  useEffect(() => {
    const apply = (lng: string) => {
      if (lng) document.documentElement.lang = lng;
    };
    apply(i18n.language);
    i18n.on("languageChanged", apply);
    return () => i18n.off("languageChanged", apply);
  }, []);
  return null;
}

export function AppProviders({ children }: { children: ReactNode }) {
  // The static document holds no view; the page renders once scripts run (and, in the desktop,
  // once the address is known).
  const ready = useSyncExternalStore(subscribe, () => addressSettled, () => false);
  if (!ready) return null;
  return (
    <I18nextProvider i18n={i18n}>
      <MotionConfig reducedMotion="user">
        <LazyMotion features={motionFeatures}>
          <ThemeProvider
            attribute="class"
            defaultTheme={DEFAULT_THEME}
            enableSystem
            disableTransitionOnChange
            storageKey={THEME_STORAGE_KEY}
          >
            <QueryClientProvider client={queryClient}>
              <RootLanguage />
              {children}
              <Toaster
                position="top-right"
                // Below the title bar, whose window buttons sit in the same corner.
                offset={{ top: (IS_DESKTOP ? TITLE_BAR_HEIGHT : 0) + 16, right: 16 }}
                richColors
                closeButton
                duration={4000}
                visibleToasts={3}
                toastOptions={{
                  style: {
                    background: "var(--surface-secondary)",
                    color: "var(--text-primary)",
                    border: "1px solid var(--border-default)",
                  },
                }}
              />
            </QueryClientProvider>
          </ThemeProvider>
        </LazyMotion>
      </MotionConfig>
    </I18nextProvider>
  );
}
