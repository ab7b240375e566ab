"use client";
// The left column: header, navigation, conversation list and footer; a sheet on narrow screens.
import { Button } from "@/shared/ui/button";
import { lazy, Suspense, useLayoutEffect, useRef, useState } from "react";
import Link from "next/link";
import { usePathname } from "next/navigation";
import { useTranslation } from "react-i18next";
import { useTheme } from "next-themes";
import { BarChart3, CreditCard, Menu, Moon, PanelLeft, Plug, Search, Settings, SquarePen, Sun, Timer, User } from "lucide-react";
import { IS_DESKTOP } from "@/shared/desktop";
import { SIDEBAR_WIDTH, TITLE_BAR_HEIGHT } from "@/shared/api/endpoints";
import { useSidebarStore } from "@/features/sessions/sidebar-store";
import { useAuthStore } from "@/features/account";
import { compactNumber, formatDollars, usageColor, usageShare, userName } from "@/features/sessions/sidebar-utils";
import { joinClassNames as cn } from "@/shared/utils";
import { Logo, Separator, TooltipProvider, WithTooltip } from "@/shared/ui/primitives";

// The list (its virtual scroller, row menus and delete dialog) arrives in a chunk of its own,
// loading while the page draws; its rows wait on the backend in any case.
const SidebarSearch = lazy(() => import("@/features/sessions/components/sidebar-search").then((m) => ({ default: m.SidebarSearch })));
const ConversationList = lazy(() =>
  import("@/features/sessions/components/conversation-list").then((m) => ({ default: m.ConversationList })),
);

/** `onToggle`: what the panel button does; the column collapses, the narrow sheet closes. */
export function SidebarHeader({ onToggle }: { onToggle?: () => void }) {
  const { t } = useTranslation("common");
  const collapse = useSidebarStore((s) => s.toggle);
  const toggle = onToggle ?? collapse;
  return (
    <div className="flex h-14 shrink-0 items-center justify-between px-3">
      <WithTooltip label={t("toggleSidebar")} side="right">
        <Button variant="ghost" size="icon" aria-label={t("toggleSidebar")} onClick={toggle} className="flex size-9 items-center justify-center rounded-md hover:bg-sidebar-hover">
          <PanelLeft className="size-4" />
        </Button>
      </WithTooltip>
      <WithTooltip label={t("newChat")}>
        <Link href="/c/new" aria-label={t("newChat")} className="flex size-9 items-center justify-center rounded-md hover:bg-sidebar-hover">
          <SquarePen className="size-4" />
        </Link>
      </WithTooltip>
    </div>
  );
}

const NAV = [
  ["automations", "/automations", Timer],
  ["plugins", "/plugins", Plug],
  ["usage", "/usage", BarChart3],
  ["settings", "/settings", Settings],
] as const;

export function SidebarNav() {
  const { t } = useTranslation("common");
  const path = usePathname() ?? "";
  const isSearchOpen = useSidebarStore((s) => s.isSearchOpen);
  const toggleSearch = useSidebarStore((s) => s.toggleSearch);
  // Mounted from the first search on, so that closing it animates too; a field already open when
  // the list is drawn does not slide in.
  const [openAtStart] = useState(isSearchOpen);
  const [searched, setSearched] = useState(isSearchOpen);
  if (isSearchOpen && !searched) setSearched(true);
  const item = "flex w-full items-center gap-2 rounded-md px-3 py-2 text-sm text-fg-secondary hover:bg-sidebar-hover hover:text-fg-primary";
  return (
    <nav className="flex shrink-0 flex-col gap-0.5 px-2 pb-2">
      <button onClick={toggleSearch} className={cn(item, isSearchOpen && "bg-sidebar-active")}>
        <Search className="size-4" />
        {t("searchChats")}
      </button>
      {searched && (
        <Suspense fallback={null}>
          <SidebarSearch appear={!openAtStart} />
        </Suspense>
      )}
      {NAV.map(([key, href, Icon]) => (
        <Link key={key} href={href} className={cn(item, path.startsWith(href) && "bg-sidebar-active text-fg-primary")}>
          <Icon className="size-4" />
          {t(key)}
        </Link>
      ))}
      <Separator className="mt-2 opacity-60" />
    </nav>
  );
}

function UsageIndicator() {
  const { t } = useTranslation("common");
  const isConnected = useAuthStore((s) => s.isConnected);
  const user = useAuthStore((s) => s.user);
  if (!isConnected || !user) return null;
  if (user.billing_mode === "credits") {
    return (
      <Link href="/billing" className="flex items-center gap-2 rounded-md px-2 py-1.5 hover:bg-surface-secondary">
        <CreditCard className="size-4 text-brand" />
        <span className="font-mono text-sm">{formatDollars(user.credit_balance ?? 0)}</span>
      </Link>
    );
  }
  const used = user.daily_free_tokens_used ?? 0;
  const limit = user.daily_free_token_limit ?? 0;
  const share = usageShare(used, limit);
  return (
    <Link href="/billing" className="block rounded-md px-2 py-1.5 hover:bg-surface-secondary" data-testid="usage-indicator">
      <div className="flex items-center gap-1.5">
        <Logo size={12} />
        <span className="text-[10px] text-fg-tertiary">{t("free")}</span>
        <span className="ml-auto font-mono text-xs">
          {compactNumber(used)} / {compactNumber(limit)}
        </span>
      </div>
      <div className="mt-1 h-1 rounded-full bg-surface-tertiary">
        <div className="h-1 rounded-full transition-[width]" style={{ width: `${share}%`, background: usageColor(share) }} />
      </div>
    </Link>
  );
}

export function SidebarFooter() {
  const { t } = useTranslation("common");
  const { resolvedTheme, theme, setTheme } = useTheme();
  const isConnected = useAuthStore((s) => s.isConnected);
  const user = useAuthStore((s) => s.user);
  const current = resolvedTheme ?? theme;
  const name = isConnected && user ? userName(user.email, t("localUser")) : t("localUser");
  return (
    <div className="shrink-0 border-t border-line p-2">
      <UsageIndicator />
      <div className="flex items-center gap-2 px-1 pt-1">
        <div className="flex size-9 items-center justify-center rounded-full bg-surface-tertiary">
          <User className="size-4" />
        </div>
        <span className="min-w-0 flex-1 truncate text-sm font-medium text-fg-primary">{name}</span>
        <Button variant="ghost" size="icon"
          aria-label={t("toggleTheme")}
          onClick={() => setTheme(current === "dark" ? "light" : "dark")}
          className="flex size-8 items-center justify-center rounded-md hover:bg-sidebar-hover"
        >
          {current === "dark" ? <Moon className="size-4" /> : <Sun className="size-4" />}
        </Button>
      </div>
    </div>
  );
}

function SidebarContent({ onToggle }: { onToggle?: () => void }) {
  return (
    <>
      <SidebarHeader onToggle={onToggle} />
      <SidebarNav />
      <div className="relative min-h-0 flex-1">
        <Suspense fallback={null}>
          <ConversationList />
        </Suspense>
      </div>
      <SidebarFooter />
    </>
  );
}

export function Sidebar() {
  const { t } = useTranslation("common");
  const collapsed = useSidebarStore((s) => s.isCollapsed);
  const aside = useRef<HTMLElement>(null);
  const drawn = useRef(false);
  const width = collapsed ? 0 : SIDEBAR_WIDTH;
  useLayoutEffect(() => {
    const el = aside.current;
    if (!el) return;
    if (!drawn.current) {
      drawn.current = true;
      el.style.width = `${width}px`;
      return;
    }
    // The animation engine is loaded with the first collapse, not with the page.
    let gone = false;
    let a: { stop(): void } | undefined;
    void import("motion").then(({ animate }) => {
      if (!gone) a = animate(el, { width: `${width}px` }, { type: "spring", stiffness: 300, damping: 30 });
    });
    return () => {
      gone = true;
      a?.stop();
    };
  }, [width]);
  return (
    <aside
      ref={aside}
      aria-label={t("chatSidebar")}
      data-testid="sidebar"
      className="fixed bottom-0 left-0 z-30 overflow-hidden bg-sidebar"
      style={{ top: IS_DESKTOP ? TITLE_BAR_HEIGHT : 0 }}
    >
      <div className="flex h-full flex-col" style={{ width: SIDEBAR_WIDTH }}>
        <SidebarContent />
      </div>
    </aside>
  );
}

// The sheet (a dialog) loads when it first opens.
const Sheet = lazy(() => import("@/shared/ui/dialog").then((m) => ({ default: m.Sheet })));
const SheetContent = lazy(() => import("@/shared/ui/dialog").then((m) => ({ default: m.SheetContent })));

export function SidebarSheet() {
  const { t } = useTranslation("common");
  const isOpen = useSidebarStore((s) => s.isOpen);
  const setOpen = useSidebarStore((s) => s.setOpen);
  const [opened, setOpened] = useState(isOpen);
  if (isOpen && !opened) setOpened(true);
  return (
    <>
      <Button variant="ghost" size="icon"
        aria-label={t("toggleSidebar")}
        onClick={() => setOpen(true)}
        className="fixed left-3 z-40 flex size-8 items-center justify-center rounded-md hover:bg-surface-secondary lg:hidden"
        style={{ top: (IS_DESKTOP ? TITLE_BAR_HEIGHT : 0) + 12 }}
      >
        <Menu className="size-4" />
      </Button>
      {opened && (
        <Suspense fallback={null}>
          <Sheet open={isOpen} onOpenChange={setOpen}>
            {/* The header's panel button closes the sheet; a second close button would sit on the new-chat link. */}
            <SheetContent side="left" closeButton={false}>
              <TooltipProvider delayDuration={200}>
                {/* A page chosen from the sheet is shown uncovered: its links close the sheet. */}
                <div
                  className="flex h-full flex-col"
                  onClick={(e) => {
                    if ((e.target as Element).closest("a[href]")) setOpen(false);
                  }}
                >
                  <SidebarContent onToggle={() => setOpen(false)} />
                </div>
              </TooltipProvider>
            </SheetContent>
          </Sheet>
        </Suspense>
      )}
    </>
  );
}
