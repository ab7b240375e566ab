"use client";
// The extensions page: connectors, plugins and skills in three tabs under one search field.
import { useRef, useState, type KeyboardEvent } from "react";
import Link from "next/link";
import { useTranslation } from "react-i18next";
import { ArrowLeft, Plug } from "lucide-react";
import { Input } from "@/shared/ui/primitives";
import { useIsLargeScreen } from "@/shared/use-media-query";
import { joinClassNames } from "@/shared/utils";
import { ConnectorsTab } from "@/features/plugins/components/connectors-tab";
import { PluginsTab } from "@/features/plugins/components/plugins-tab";
import { SkillsTab } from "@/features/plugins/components/skills-tab";

type Tab = "connectors" | "plugins" | "skills";
const TABS: [Tab, string][] = [
  ["connectors", "connectorsTab"],
  ["plugins", "pluginsTab"],
  ["skills", "skills"],
];

export function PluginsPage() {
  const { t } = useTranslation("plugins");
  const { t: common } = useTranslation("common");
  const large = useIsLargeScreen();
  const [tab, setTab] = useState<Tab>("connectors");
  const [search, setSearch] = useState("");
  const tabRefs = useRef<(HTMLButtonElement | null)[]>([]);
  const choose = (next: Tab) => {
    setTab(next);
    setSearch("");
  };
  const onTabKey = (e: KeyboardEvent, index: number) => {
    const step = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
    if (!step) return;
    e.preventDefault();
    const next = (index + step + TABS.length) % TABS.length;
    choose(TABS[next][0]);
    tabRefs.current[next]?.focus();
  };
  return (
    <div className="h-full overflow-y-auto">
      <div className="mx-auto w-full max-w-[42rem] px-6 py-6">
        <header className="mb-4 flex items-center gap-2">
          {!large && (
            <Link
              href="/c/new"
              aria-label={common("back")}
              className="rounded p-1 text-fg-secondary hover:bg-surface-secondary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
            >
              <ArrowLeft className="size-4" />
            </Link>
          )}
          <Plug className="size-5 text-fg-secondary" aria-hidden />
          <h1 className="text-lg font-semibold text-fg-primary">{t("title")}</h1>
        </header>
        <div role="tablist" aria-label={t("title")} className="mb-3 flex gap-4 border-b border-line">
          {TABS.map(([id, key], i) => (
            <button
              key={id}
              ref={(el) => {
                tabRefs.current[i] = el;
              }}
              type="button"
              role="tab"
              id={`tab-${id}`}
              aria-selected={tab === id}
              aria-controls={`panel-${id}`}
              tabIndex={tab === id ? 0 : -1}
              onClick={() => choose(id)}
              onKeyDown={(e) => onTabKey(e, i)}
              className={joinClassNames(
                "-mb-px border-b-2 px-1 pb-2 text-sm font-medium transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring",
                tab === id ? "border-fg-primary text-fg-primary" : "border-transparent text-fg-tertiary hover:text-fg-secondary",
              )}
            >
              {t(key)}
            </button>
          ))}
        </div>
        <Input
          type="search"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          placeholder={t("searchPlaceholder")}
          aria-label={t("searchPlaceholder")}
          className="mb-4 h-8"
        />
        <div role="tabpanel" id={`panel-${tab}`} aria-labelledby={`tab-${tab}`}>
          {tab === "connectors" && <ConnectorsTab search={search} />}
          {tab === "plugins" && <PluginsTab search={search} />}
          {tab === "skills" && <SkillsTab search={search} />}
        </div>
      </div>
    </div>
  );
}
