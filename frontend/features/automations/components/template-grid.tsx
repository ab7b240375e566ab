"use client";
import { CalendarCheck, Clock, Clock3, FolderSync, GitPullRequest, LoaderCircle, Mail, Sunrise, Timer } from "lucide-react";
import { useTranslation } from "react-i18next";
import { useAutomationTemplates, useCreateFromTemplate } from "../api";
import { describeSchedule } from "../schedule";

const ICONS = { Sunrise, CalendarCheck, Mail, GitPullRequest, FolderSync, Timer, Clock } as const;

export function TemplateGrid({ onCreated }: { onCreated: () => void }) {
  const { t, i18n } = useTranslation("automations");
  const templates = useAutomationTemplates(i18n.language);
  const create = useCreateFromTemplate();
  if (templates.isLoading)
    return (
      <div className="flex justify-center py-10">
        <LoaderCircle className="size-5 animate-spin text-fg-tertiary" aria-hidden />
      </div>
    );
  return (
    <div className="grid grid-cols-1 gap-3 sm:grid-cols-2">
      {(templates.data ?? []).map((tpl) => {
        const Icon = ICONS[tpl.icon as keyof typeof ICONS] ?? Timer;
        return (
          <button
            key={tpl.id}
            type="button"
            data-testid="template"
            data-id={tpl.id}
            disabled={create.isPending}
            onClick={() => create.mutate(tpl.id, { onSuccess: () => onCreated() })}
            className="flex flex-col items-start gap-1.5 rounded-xl border border-line bg-surface-primary p-4 text-left hover:bg-surface-secondary disabled:opacity-50 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
          >
            <span className="inline-flex items-center gap-2 text-sm font-semibold">
              <Icon className="size-4" aria-hidden />
              {tpl.name}
            </span>
            <span className="line-clamp-2 text-xs text-fg-secondary">{tpl.description}</span>
            <span className="inline-flex items-center gap-1 text-xs text-fg-tertiary">
              <Clock3 className="size-3.5" aria-hidden />
              {describeSchedule(tpl.schedule_config, t)}
            </span>
          </button>
        );
      })}
    </div>
  );
}
