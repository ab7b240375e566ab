"use client";
import { useTranslation } from "react-i18next";
import { Sparkles } from "lucide-react";
import { useSkills } from "@/features/plugins/api";
import { SKILL_GROUPS, groupSkills, skillBadge } from "@/features/plugins/logic";
import { PulseBlocks, SourceBadge } from "@/features/plugins/components/source-badge";

const HEADINGS = { bundled: "bundledSkills", plugin: "pluginSkills", project: "projectSkills" } as const;

export function SkillsTab({ search }: { search: string }) {
  const { t } = useTranslation("plugins");
  const skills = useSkills();
  if (skills.isLoading) return <PulseBlocks count={4} height="h-10" />;
  const groups = groupSkills(Array.isArray(skills.data) ? skills.data : [], search);
  if (SKILL_GROUPS.every((g) => groups[g].length === 0))
    return <p className="py-8 text-center text-sm text-fg-tertiary">{t("noSkills")}</p>;
  return (
    <div className="space-y-5">
      {SKILL_GROUPS.filter((g) => groups[g].length > 0).map((g) => (
        <section key={g} data-testid={`skills-${g}`}>
          <h2 className="mb-2 text-xs font-semibold text-fg-secondary">
            {t(HEADINGS[g])} ({groups[g].length})
          </h2>
          <ul className="space-y-1.5">
            {groups[g].map((s) => (
              <li key={s.name} className="flex gap-2.5 rounded-lg border border-line px-3 py-2">
                <Sparkles className="mt-0.5 size-4 shrink-0 text-fg-tertiary" aria-hidden />
                <div className="min-w-0">
                  <div className="flex items-center gap-2">
                    <span className="truncate font-mono text-sm text-fg-primary">{s.name}</span>
                    <SourceBadge source={g} label={skillBadge(s)} />
                  </div>
                  <p className="line-clamp-2 text-xs text-fg-secondary">{s.description}</p>
                </div>
              </li>
            ))}
          </ul>
        </section>
      ))}
    </div>
  );
}
