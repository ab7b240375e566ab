"use client";
// The layout around every desktop page: title bar, sidebar, main column, panels and overlays.
import { Button } from "@/shared/ui/button";
import { useEffect, useRef, useState, type ReactNode } from "react";
import Link from "next/link";
import { usePathname, useRouter } from "next/navigation";
import { useTranslation } from "react-i18next";
import { SquarePen } from "lucide-react";
import { useQueryClient } from "@tanstack/react-query";
import { IS_DESKTOP, desktopAPI } from "@/shared/desktop";
import { SIDEBAR_WIDTH, SIDE_PANEL_WIDTH, TITLE_BAR_HEIGHT, queryKeys } from "@/shared/api/endpoints";
import { mainMargins, Sidebar, SidebarSheet, useSidebarStore } from "@/features/sessions";
import { useIsLargeScreen } from "@/shared/use-media-query";
import { useActivityStore } from "@/features/activity";
import { useArtifactStore } from "@/features/artifacts";
import { usePlanReviewStore } from "@/features/plan-review";
import { installAccountHooks, syncBackendAccountTokens, useAuthStore } from "@/features/account";
import { Logo, TooltipProvider, WithTooltip } from "@/shared/ui/primitives";
import { TitleBar } from "@/features/frame/components/title-bar";
import { ConnectionBanner, RouteProgressBar, SplashScreen, UpgradeDialog } from "@/features/frame/components/banners";
import { SidePanels } from "@/features/frame/components/side-panels";
import { OnboardingGate } from "@/features/onboarding";
import { ErrorView } from "@/features/frame/components/error-view";
import { ErrorBoundary } from "@/shared/ui/error-boundary";
import { closeAllPanels } from "@/shared/stores/panels";

installAccountHooks();

const ignore = () => {};

/** Opens absolute web links through the system browser instead of the window. */
export function isExternalWebLink(href: string | null): boolean {
  return !!href && /^https?:\/\//i.test(href);
}

function useDesktopHooks() {
  const router = useRouter();
  useEffect(() => {
    if (!IS_DESKTOP) return;
    let gone = false;
    desktopAPI
      .getPendingNavigation()
      .then((route) => {
        if (route && !gone) router.push(route);
      })
      .catch(ignore);
    const offNavigate = desktopAPI.onNavigate((route) => route && router.push(route));
    const offToggle = desktopAPI.onToggleSidebar(() => useSidebarStore.getState().toggle());
    const onClick = (e: MouseEvent) => {
      const link = (e.target as Element | null)?.closest?.("a[href]");
      const href = link?.getAttribute("href") ?? null;
      if (!isExternalWebLink(href)) return;
      e.preventDefault();
      e.stopPropagation();
      desktopAPI.openExternal(href!).catch(ignore);
    };
    document.addEventListener("click", onClick, true);
    return () => {
      gone = true;
      offNavigate();
      offToggle();
      document.removeEventListener("click", onClick, true);
    };
  }, [router]);
}

function useAccountHandOver() {
  const queryClient = useQueryClient();
  const isConnected = useAuthStore((s) => s.isConnected);
  const proxyUrl = useAuthStore((s) => s.proxyUrl);
  const accessToken = useAuthStore((s) => s.accessToken);
  const refreshToken = useAuthStore((s) => s.refreshToken);
  useEffect(() => {
    if (!IS_DESKTOP || !isConnected || !proxyUrl || !accessToken) return;
    let superseded = false;
    syncBackendAccountTokens()
      .then((posted) => {
        if (superseded || !posted) return;
        void queryClient.invalidateQueries({ queryKey: queryKeys.models });
        void queryClient.invalidateQueries({ queryKey: queryKeys.velmoraAccount });
      })
      .catch(ignore);
    return () => {
      superseded = true;
    };
  }, [isConnected, proxyUrl, accessToken, refreshToken, queryClient]);
}

function FloatingSidebarButtons() {
  const { t } = useTranslation("common");
  const toggle = useSidebarStore((s) => s.toggle);
  return (
    <div
      className="fixed left-3 z-40 flex gap-1 rounded-lg bg-surface-primary/80 p-1 backdrop-blur"
      style={{ top: (IS_DESKTOP ? TITLE_BAR_HEIGHT : 0) + 8 }}
    >
      <WithTooltip label={t("openSidebar")}>
        <Button variant="ghost" size="icon" aria-label={t("openSidebar")} onClick={toggle} className="flex size-9 items-center justify-center rounded-md hover:bg-surface-secondary">
          <Logo size={18} />
        </Button>
      </WithTooltip>
      <WithTooltip label={t("newChat")}>
        <Link href="/c/new" aria-label={t("newChat")} className="flex size-9 items-center justify-center rounded-md hover:bg-surface-secondary">
          <SquarePen className="size-4" />
        </Link>
      </WithTooltip>
    </div>
  );
}

// A page or panel that fails leaves the title bar and the sidebar in place and offers the way
// back to the chat, with the panels closed (one of them may be what failed).
function PageBoundary({ path, children }: { path: string; children: ReactNode }) {
  const router = useRouter();
  return (
    <ErrorBoundary
      resetKey={path}
      fallback={(reset) => (
        <ErrorView
          onBack={() => {
            closeAllPanels();
            router.push("/c/new");
            reset();
          }}
        />
      )}
    >
      {children}
    </ErrorBoundary>
  );
}

function PanelBoundary({ path, children }: { path: string; children: ReactNode }) {
  return (
    <ErrorBoundary
      resetKey={path}
      fallback={(reset) => (
        <aside
          className="fixed bottom-0 right-0 z-30 flex flex-col border-l border-line bg-surface-primary"
          style={{ top: IS_DESKTOP ? TITLE_BAR_HEIGHT : 0, width: SIDE_PANEL_WIDTH }}
        >
          <ErrorView
            onBack={() => {
              closeAllPanels();
              reset();
            }}
          />
        </aside>
      )}
    >
      {children}
    </ErrorBoundary>
  );
}

export function AppFrame({ children }: { children: ReactNode }) {
  const { t } = useTranslation("common");
  const path = usePathname() ?? "/";
  const large = useIsLargeScreen();
  const collapsed = useSidebarStore((s) => s.isCollapsed);
  const activityOpen = useActivityStore((s) => s.isOpen);
  const artifactOpen = useArtifactStore((s) => s.isOpen);
  const planOpen = usePlanReviewStore((s) => s.isOpen);
  const artifactWidth = useArtifactStore((s) => s.panelWidth);
  const planWidth = usePlanReviewStore((s) => s.panelWidth);
  const main = useRef<HTMLElement>(null);
  const first = useRef(true);
  const [, force] = useState(0);

  useDesktopHooks();
  useAccountHandOver();

  const margins = mainMargins({
    large,
    collapsed,
    artifactOpen,
    artifactWidth,
    planOpen,
    planWidth,
    activityOpen,
    sidebarWidth: SIDEBAR_WIDTH,
    sidePanelWidth: SIDE_PANEL_WIDTH,
  });

  useEffect(() => {
    const el = main.current;
    if (!el) return;
    if (first.current) {
      first.current = false;
      el.style.marginLeft = `${margins.left}px`;
      el.style.marginRight = `${margins.right}px`;
      force(1);
      return;
    }
    // The animation engine is loaded with the first change, not with the page.
    let gone = false;
    let a: { stop(): void } | undefined;
    void import("motion").then(({ animate }) => {
      if (!gone) a = animate(el, { marginLeft: `${margins.left}px`, marginRight: `${margins.right}px` }, { duration: 0.2, ease: "easeOut" });
    });
    return () => {
      gone = true;
      a?.stop();
    };
  }, [margins.left, margins.right]);

  return (
    <TooltipProvider delayDuration={200}>
      {/* Only what was written in the conversation can be selected: Select All outside a text
          field must not take the interface's own chrome. */}
      <div className="h-dvh w-full select-none overflow-hidden bg-surface-primary" data-testid="app-frame">
        <a
          href="#main-content"
          className="sr-only focus:not-sr-only focus:fixed focus:left-2 focus:top-2 focus:z-[9999] focus:rounded-md focus:border focus:bg-surface-primary focus:px-3 focus:py-2 focus:text-sm focus:font-medium focus:shadow-raised-md"
        >
          {t("skipToMain")}
        </a>
        <SplashScreen enabled={IS_DESKTOP} />
        <OnboardingGate />
        <RouteProgressBar />
        <TitleBar />
        {large ? <Sidebar /> : <SidebarSheet />}
        {large && collapsed && !path.startsWith("/c/") && <FloatingSidebarButtons />}
        <main
          id="main-content"
          ref={main}
          tabIndex={-1}
          className="relative flex h-dvh min-w-0 flex-col overflow-hidden outline-none"
          style={{ paddingTop: IS_DESKTOP ? TITLE_BAR_HEIGHT : 0 }}
        >
          <ConnectionBanner />
          <div className="relative flex min-h-0 flex-1 flex-col">
            <PageBoundary path={path}>{children}</PageBoundary>
          </div>
        </main>
        <PanelBoundary path={path}>
          <SidePanels />
        </PanelBoundary>
        <UpgradeDialog />
      </div>
    </TooltipProvider>
  );
}
