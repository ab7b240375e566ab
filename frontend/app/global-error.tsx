"use client";
// The last resort when the frame itself fails: the same note, and the way back to the chat
// (the phone's task list on the phone pages) by loading that page afresh.
import "./globals.css";
import { useEffect, useState } from "react";
import { I18nextProvider } from "react-i18next";
import { setupI18n } from "@/shared/i18n";
import { IS_DESKTOP, desktopAPI } from "@/shared/desktop";
import { ErrorView } from "@/features/frame";

const i18n = setupI18n();

export default function GlobalError() {
  // The theme script's class stays on the root element this page renders anew.
  const [themeClass] = useState(() => (typeof document === "undefined" ? "" : document.documentElement.className));
  useEffect(() => {
    if (!IS_DESKTOP) return;
    // The shell's menu and tray still lead to their pages from here.
    return desktopAPI.onNavigate((route) => route && location.assign(route));
  }, []);
  const home = () => location.assign(location.pathname.startsWith("/m") ? "/m" : "/c/new");
  return (
    <html lang={i18n.language} className={themeClass} suppressHydrationWarning>
      <body className="flex h-dvh flex-col bg-surface-primary font-sans text-fg-primary antialiased">
        <I18nextProvider i18n={i18n}>
          <ErrorView onBack={home} />
        </I18nextProvider>
      </body>
    </html>
  );
}
