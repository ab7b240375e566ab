"use client";
// Around every phone page: a token in the address pairs the phone, an unpaired phone goes to the
// connection page, and the model access is aligned before a page shows.
import { Suspense, useEffect, useState, type ReactNode } from "react";
import { usePathname, useRouter, useSearchParams } from "next/navigation";
import { useTranslation } from "react-i18next";
import { getRemoteConnection, saveRemoteConnection } from "@/shared/api/remote";
import { useSettingsStore } from "@/shared/stores/settings-store";
import { TooltipProvider } from "@/shared/ui/primitives";
import { alignPhoneProvider } from "@/features/phone/pairing";

function waitForSettings(): Promise<void> {
  if (useSettingsStore.persist.hasHydrated()) return Promise.resolve();
  return new Promise((resolve) => {
    const off = useSettingsStore.persist.onFinishHydration(() => {
      off();
      resolve();
    });
  });
}

export function ConnectingScreen() {
  const { t } = useTranslation("common");
  return (
    <div data-testid="phone-connecting" className="flex min-h-dvh flex-col items-center justify-center gap-4">
      <div className="size-10 animate-spin rounded-full border-2 border-line border-t-fg-primary" />
      <p className="animate-pulse text-sm text-fg-secondary">{t("phone.connecting")}</p>
    </div>
  );
}

function PhoneGate({ children }: { children: ReactNode }) {
  const router = useRouter();
  const pathname = usePathname();
  const query = useSearchParams();
  const queryText = query.toString();
  const [shown, setShown] = useState(false);

  useEffect(() => {
    let current = true;
    setShown(false);
    void (async () => {
      const token = new URLSearchParams(queryText).get("token");
      if (token) {
        saveRemoteConnection({ url: window.location.origin, token });
        window.history.replaceState(null, "", window.location.pathname);
      }
      if (!getRemoteConnection() && !pathname.includes("/m/settings")) {
        router.replace("/m/settings");
        setShown(true);
        return;
      }
      await waitForSettings();
      if (!current) return;
      await alignPhoneProvider();
      if (current) setShown(true);
    })();
    return () => {
      current = false;
    };
  }, [queryText, pathname, router]);

  if (!shown) return <ConnectingScreen />;
  return <>{children}</>;
}

export function PhoneLayout({ children }: { children: ReactNode }) {
  return (
    // The task page shows the chat views, whose buttons carry tooltips.
    <TooltipProvider delayDuration={200}>
      <div className="flex min-h-dvh flex-col bg-surface-primary text-fg-primary" data-testid="phone-frame">
        <Suspense fallback={<ConnectingScreen />}>
          <PhoneGate>{children}</PhoneGate>
        </Suspense>
      </div>
    </TooltipProvider>
  );
}
