"use client";
// Root of every page: translations, the backend address in the desktop window, theme, query cache
// and notifications (animated views bring their own animation root, see shared/ui/motion-root).
import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { QueryClientProvider } from "@tanstack/react-query";
import { ThemeProvider } from "next-themes";
import { I18nextProvider } from "react-i18next";
import { setupI18n, whenI18nReady } from "@/shared/i18n";
import { IS_DESKTOP } from "@/shared/desktop";
import { getApiBaseUrl } from "@/shared/api/client";
import { TITLE_BAR_HEIGHT } from "@/shared/api/endpoints";
import { queryClient } from "@/shared/api/query-client";
import { DEFAULT_THEME, THEME_STORAGE_KEY } from "@/shared/theme/theme-script";
import { loadToastLibrary, toasterListening } from "@/shared/ui/toast";

const i18n = setupI18n();


// Nothing renders until the page's language has its table and, in the desktop window, until the
// shell has answered (or failed to answer) the backend address, so views may build addresses
// synchronously.
let settled = false;
const listeners = new Set<() => void>();
const ignoreFailure = () => {};
void Promise.all([whenI18nReady().catch(ignoreFailure), IS_DESKTOP ? getApiBaseUrl().catch(ignoreFailure) : null]).then(() => {
  settled = true;
  for (const l of listeners) l();
});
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

/** The notifications' host; its library loads once the page has drawn. */
function Toasts() {
  const [lib, setLib] = useState<Awaited<ReturnType<typeof loadToastLibrary>> | null>(null);
  useEffect(() => {
    let gone = false;
    const id = setTimeout(() => void loadToastLibrary().then((l) => !gone && setLib(l)), 0);
    return () => {
      gone = true;
      clearTimeout(id);
    };
  }, []);
  // The toaster (a child) listens from its own effect, which runs before this one.
  useEffect(() => {
    if (lib) toasterListening(lib);
  }, [lib]);
  if (!lib) return null;
  return (
    <lib.Toaster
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
  );
}

/** `firstPaint`: what the static document shows until then. */
export function AppProviders({ children, firstPaint = null }: { children: ReactNode; firstPaint?: ReactNode }) {
  // The static document holds no view; the page renders once scripts run, its texts are there
  // and, in the desktop, the address is known.
  const ready = useSyncExternalStore(subscribe, () => settled, () => false);
  if (!ready) return firstPaint;
  return (
    <I18nextProvider i18n={i18n}>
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
          <Toasts />
        </QueryClientProvider>
      </ThemeProvider>
    </I18nextProvider>
  );
}
