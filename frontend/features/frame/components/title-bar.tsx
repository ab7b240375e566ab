"use client";
// The desktop window's own title bar with window controls; nothing in a plain browser.
import { useTranslation } from "react-i18next";
import { useEffect, useState } from "react";
import { usePathname } from "next/navigation";
import { Copy, Menu, Minus, Plus, Square, X } from "lucide-react";
import { IS_DESKTOP, desktopAPI } from "@/shared/desktop";
import { TITLE_BAR_HEIGHT } from "@/shared/api/endpoints";
import { titleBarText } from "@/features/sessions";
import { Logo } from "@/shared/ui/primitives";
import { Button } from "@/shared/ui/button";

const ignore = () => {};

export function TitleBar() {
  const { t, i18n } = useTranslation("common");
  const path = usePathname() ?? "/";
  const [platform, setPlatform] = useState("windows");
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    if (!IS_DESKTOP) return;
    let gone = false;
    let unsubscribe: (() => void) | null = null;
    desktopAPI
      .getPlatform()
      .then((p) => {
        if (gone) return;
        setPlatform(p);
        if (p === "macos") return;
        desktopAPI.isMaximized().then((m) => !gone && setMaximized(m), ignore);
        unsubscribe = desktopAPI.onMaximizeChange((m) => !gone && setMaximized(!!m));
      })
      .catch(ignore);
    return () => {
      gone = true;
      unsubscribe?.();
    };
  }, []);

  if (!IS_DESKTOP) return null;
  const run = (p: Promise<unknown>) => p.catch(ignore);

  return (
    <div
      data-testid="title-bar"
      data-webview-drag-region
      className="fixed inset-x-0 top-0 z-50 flex select-none items-center bg-surface-primary"
      style={{ height: TITLE_BAR_HEIGHT }}
    >
      {platform === "macos" ? (
        <>
          <div className="group flex w-[78px] items-center gap-2 pl-3">
            {[
              [t("close"), "#ff5f57", X, () => run(desktopAPI.close())],
              [t("minimize"), "#febc2e", Minus, () => run(desktopAPI.minimize())],
              [t("zoom"), "#28c840", Plus, () => run(desktopAPI.maximize())],
            ].map(([label, color, Icon, action]) => {
              const I = Icon as typeof X;
              return (
                <Button variant="row"
                  key={label as string}
                  aria-label={label as string}
                  onClick={action as () => void}
                  className="flex size-3 items-center justify-center rounded-full shadow-[inset_0_0_0_0.5px_rgba(0,0,0,0.2)]"
                  style={{ background: color as string }}
                >
                  <I className="size-2 opacity-0 group-hover:opacity-70" strokeWidth={3} />
                </Button>
              );
            })}
          </div>
          <div data-webview-drag-region className="flex h-full flex-1 items-center justify-center">
            <span className="pointer-events-none text-xs font-medium text-fg-secondary">{titleBarText(path)}</span>
          </div>
          <div className="w-[78px]" />
        </>
      ) : (
        <>
          <div className="flex h-full items-center gap-2 pl-1">
            <Button variant="row"
              data-testid="app-menu-button"
              aria-label={t("appMenu")}
              aria-haspopup="menu"
              onClick={(e) => {
                const r = e.currentTarget.getBoundingClientRect();
                void run(desktopAPI.showAppMenu(Math.round(r.left), Math.round(r.bottom), i18n.language));
              }}
              className="flex h-full w-10 items-center justify-center text-fg-secondary hover:bg-surface-secondary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-ring"
            >
              <Menu className="size-4" />
            </Button>
            <Logo size={18} />
            <span className="text-xs font-medium text-fg-secondary">Velmora</span>
          </div>
          <div data-webview-drag-region className="h-full flex-1" />
          <div className="flex h-full">
            <Button variant="row"
              aria-label={t("minimize")}
              onClick={() => run(desktopAPI.minimize())}
              className="flex h-full w-[46px] items-center justify-center text-fg-secondary hover:bg-surface-secondary"
            >
              <Minus className="size-4" />
            </Button>
            <Button variant="row"
              aria-label={maximized ? t("restore") : t("maximize")}
              onClick={() => run(desktopAPI.maximize())}
              className="flex h-full w-[46px] items-center justify-center text-fg-secondary hover:bg-surface-secondary"
            >
              {maximized ? <Copy className="size-3.5" /> : <Square className="size-3.5" />}
            </Button>
            <Button variant="row"
              aria-label={t("close")}
              onClick={() => run(desktopAPI.close())}
              className="flex h-full w-[46px] items-center justify-center text-fg-secondary hover:bg-red-600 hover:text-white"
            >
              <X className="size-4" />
            </Button>
          </div>
        </>
      )}
    </div>
  );
}
