"use client";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useQueryClient } from "@tanstack/react-query";
import { ChevronDown, ChevronRight, Sparkles, Workflow } from "lucide-react";
import { Switch } from "@/shared/ui/switch";
import { queryKeys } from "@/shared/api/endpoints";
import { joinClassNames } from "@/shared/utils";
import { pluginRequests, useConnectors, usePluginDetail, usePlugins } from "@/features/plugins/api";
import { filterPlugins, statusDotClass } from "@/features/plugins/logic";
import type { PluginSummary } from "@/features/plugins/types";
import { PulseBlocks, SourceBadge } from "@/features/plugins/components/source-badge";

const SOURCE_KEYS = new Set(["builtin", "global", "project"]);

export function PluginsTab({ search }: { search: string }) {
  const { t } = useTranslation("plugins");
  const plugins = usePlugins();
  const [expanded, setExpanded] = useState<string | null>(null);
  if (plugins.isLoading) return <PulseBlocks count={3} height="h-16" />;
  const all = Object.values(plugins.data?.plugins ?? {});
  const shown = filterPlugins(all, search);
  return (
    <div className="space-y-2">
      <p className="text-xs text-fg-tertiary" data-testid="plugins-count">
        {t("enabledCount", { count: all.filter((p) => p.enabled).length })} / {all.length}
      </p>
      {shown.length === 0 ? (
        <p className="py-8 text-center text-sm text-fg-tertiary">{t("noPlugins")}</p>
      ) : (
        shown.map((p) => (
          <PluginRow
            key={p.name}
            plugin={p}
            expanded={expanded === p.name}
            onToggle={() => setExpanded((cur) => (cur === p.name ? null : p.name))}
          />
        ))
      )}
    </div>
  );
}

function PluginRow({ plugin, expanded, onToggle }: { plugin: PluginSummary; expanded: boolean; onToggle: () => void }) {
  const { t } = useTranslation("plugins");
  const queryClient = useQueryClient();
  const [busy, setBusy] = useState(false);
  const sourceLabel = SOURCE_KEYS.has(plugin.source) ? t(plugin.source) : plugin.source;
  const toggle = async (on: boolean) => {
    setBusy(true);
    try {
      await pluginRequests.setEnabled(plugin.name, on);
      await Promise.all([
        queryClient.invalidateQueries({ queryKey: queryKeys.plugins.all }),
        queryClient.invalidateQueries({ queryKey: queryKeys.skills }),
      ]);
    } catch {
      // the switch keeps the last loaded state
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="rounded-lg border border-line" data-testid={`plugin-${plugin.name}`}>
      <div className="flex items-center gap-3 px-3 py-2.5">
        <button
          type="button"
          onClick={onToggle}
          aria-expanded={expanded}
          aria-label={plugin.name}
          className="rounded text-fg-tertiary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
        >
          {expanded ? <ChevronDown className="size-4" /> : <ChevronRight className="size-4" />}
        </button>
        <span
          className={joinClassNames("size-2 shrink-0 rounded-full", plugin.enabled ? "bg-emerald-500" : "bg-fg-tertiary")}
        />
        <button
          type="button"
          onClick={onToggle}
          tabIndex={-1}
          className="min-w-0 flex-1 text-left"
        >
          <span className="flex items-center gap-2">
            <span className="truncate text-sm font-medium text-fg-primary">{plugin.name}</span>
            <span className="shrink-0 text-xs text-fg-tertiary">{t("version", { version: plugin.version })}</span>
            <SourceBadge source={plugin.source} label={sourceLabel} />
          </span>
          <span className="block truncate text-xs text-fg-secondary">{plugin.description}</span>
        </button>
        <span className="flex shrink-0 items-center gap-2 text-xs text-fg-tertiary">
          <span className="flex items-center gap-1">
            <Sparkles className="size-3.5" aria-hidden />
            {plugin.skills_count}
          </span>
          {plugin.mcp_count > 0 && (
            <span className="flex items-center gap-1" data-testid="mcp-count">
              <Workflow className="size-3.5" aria-hidden />
              {plugin.mcp_count}
            </span>
          )}
        </span>
        {/* aria-disabled rather than disabled: a disabled button drops the keyboard focus. */}
        <Switch
          checked={plugin.enabled}
          aria-disabled={busy || undefined}
          onCheckedChange={(on) => {
            if (!busy) void toggle(on);
          }}
          aria-label={plugin.name}
        />
      </div>
      {expanded && <PluginDetailPanel name={plugin.name} />}
    </div>
  );
}

function PluginDetailPanel({ name }: { name: string }) {
  const { t } = useTranslation("plugins");
  const detail = usePluginDetail(name);
  const connectors = useConnectors();
  if (detail.isLoading) return <div className="mx-3 mb-3 h-8 animate-pulse rounded bg-surface-tertiary" />;
  const d = detail.data;
  if (!d) return null;
  const known = connectors.data?.connectors ?? {};
  return (
    <div className="space-y-3 border-t border-line bg-surface-secondary px-4 py-3" data-testid="plugin-detail">
      {d.skills.length > 0 && (
        <div>
          <h3 className="mb-1 text-xs font-semibold text-fg-secondary">
            {t("skills")} ({d.skills.length})
          </h3>
          <ul className="space-y-1">
            {d.skills.map((s) => (
              <li key={s.name} className="flex min-w-0 gap-2 text-xs">
                <span className="shrink-0 font-mono text-fg-primary">{s.name}</span>
                <span className="truncate text-fg-tertiary">{s.description}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
      {d.connector_ids.length > 0 && (
        <div>
          <h3 className="mb-1 text-xs font-semibold text-fg-secondary">
            {t("requiredConnectors")} ({d.connector_ids.length})
          </h3>
          <div className="flex flex-wrap gap-1.5">
            {d.connector_ids.map((id) => (
              <span
                key={id}
                className="inline-flex items-center gap-1.5 rounded-full border border-line px-2 py-0.5 text-xs text-fg-primary"
              >
                <span className={joinClassNames("size-1.5 rounded-full", statusDotClass(known[id]?.status ?? "disconnected"))} />
                {known[id]?.name ?? id}
              </span>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
