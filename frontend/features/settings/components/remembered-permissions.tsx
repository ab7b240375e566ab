"use client";
// The permission answers given with "Remember this choice": each one applies without a card in
// every conversation until it is forgotten here.
import { useTranslation } from "react-i18next";
import { ShieldCheck, ShieldX } from "lucide-react";
import { useSettingsStore } from "@/shared/stores/settings-store";
import { Button } from "@/shared/ui/button";
import { Section } from "@/features/settings/components/bits";

export function RememberedPermissions() {
  const { t } = useTranslation("settings");
  const rules = useSettingsStore((s) => s.savedPermissions);
  const forget = useSettingsStore((s) => s.forgetPermissionRule);
  return (
    <Section title={t("rememberedPermissions")} testId="settings-permissions">
      <p className="-mt-1 mb-3 text-xs text-fg-secondary">{t("rememberedPermissionsDesc")}</p>
      {rules.length === 0 ? (
        <p className="text-sm text-fg-tertiary">{t("noRememberedPermissions")}</p>
      ) : (
        <ul className="divide-y divide-line rounded-lg border border-line">
          {rules.map((rule) => (
            <li key={rule.tool} className="flex items-center gap-3 px-3 py-2" data-testid="remembered-permission">
              {rule.allow ? <ShieldCheck className="size-4 text-success" aria-hidden /> : <ShieldX className="size-4 text-destructive" aria-hidden />}
              <code className="min-w-0 flex-1 truncate font-mono text-sm">{rule.tool}</code>
              <span className="text-xs text-fg-secondary">{rule.allow ? t("rememberedAllowed") : t("rememberedDenied")}</span>
              <Button variant="ghost" size="sm" aria-label={t("forgetPermissionFor", { name: rule.tool })} onClick={() => forget(rule.tool)}>
                {t("forgetPermission")}
              </Button>
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}
