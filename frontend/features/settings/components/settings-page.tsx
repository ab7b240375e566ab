"use client";
// The settings page: theme, language, the three ways to reach models, and the version line.
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useTheme } from "next-themes";
import { CreditCard, Eye, Monitor, Moon, Sun, Wifi } from "lucide-react";
import { Logo, Separator } from "@/shared/ui/primitives";
import { PageHeader } from "@/shared/ui/page-header";
import { changeLanguage, LANGUAGE_STORAGE_KEY } from "@/shared/i18n";
import { useSettingsStore } from "@/shared/stores/settings-store";
import { useAuthStore } from "@/features/account";
import { useOwnKey, useSubscriptionStatus } from "@/features/settings/api";
import { automaticProvider, type ConnectedModes, type ProviderMode } from "@/features/settings/providers";
import { ChoiceTile, Section } from "@/features/settings/components/bits";
import { AccountPanel } from "@/features/settings/components/account-panel";
import { KeyPanel } from "@/features/settings/components/key-panel";
import { SubscriptionPanel } from "@/features/settings/components/subscription-panel";
import { RemoteAccessSection } from "@/features/remote";

const THEMES = [
  { value: "light", icon: Sun },
  { value: "dark", icon: Moon },
  { value: "system", icon: Monitor },
] as const;

const LANGUAGES = [
  { value: "en", label: "English" },
  { value: "zh", label: "中文" },
] as const;

function Appearance() {
  const { t } = useTranslation("settings");
  const { theme, setTheme } = useTheme();
  // The stored theme is known only in the browser: mark nothing before the first effect.
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  return (
    <Section title={t("appearance")} testId="settings-appearance">
      <div className="grid grid-cols-3 gap-2">
        {THEMES.map(({ value, icon: Icon }) => (
          <ChoiceTile key={value} chosen={mounted && theme === value} onClick={() => setTheme(value)} testId={`theme-${value}`}>
            <Icon className="size-4" /> {t(value)}
          </ChoiceTile>
        ))}
      </div>
    </Section>
  );
}

function Language() {
  const { t, i18n } = useTranslation("settings");
  const current = i18n.language ?? "";
  return (
    <Section title={t("language")} testId="settings-language">
      <div className="grid grid-cols-2 gap-2">
        {LANGUAGES.map(({ value, label }) => (
          <ChoiceTile
            key={value}
            chosen={current.startsWith(value)}
            testId={`language-${value}`}
            onClick={() => {
              void changeLanguage(value);
              try {
                localStorage.setItem(LANGUAGE_STORAGE_KEY, value);
              } catch {
                // storage refused: the choice lasts for this page
              }
            }}
          >
            {label}
          </ChoiceTile>
        ))}
      </div>
    </Section>
  );
}

const MODES: { mode: ProviderMode; label: string; icon: ReactNode }[] = [
  { mode: "velmora", label: "velmoraAccount", icon: <Logo size={20} /> },
  { mode: "byok", label: "ownApiKey", icon: <Eye className="size-5" /> },
  { mode: "chatgpt", label: "chatgptSubscription", icon: <CreditCard className="size-5" /> },
];

function ModelAccess() {
  const { t } = useTranslation("settings");
  const activeProvider = useSettingsStore((s) => s.activeProvider);
  const setActiveProvider = useSettingsStore((s) => s.setActiveProvider);
  const accountConnected = useAuthStore((s) => s.isConnected);
  const keyConfigured = useOwnKey() !== null;
  const subscriptionConnected = useSubscriptionStatus().data?.is_connected === true;
  const connected: ConnectedModes = { velmora: accountConnected, byok: keyConfigured, chatgpt: subscriptionConnected };
  const [selected, setSelected] = useState<ProviderMode>(activeProvider ?? "velmora");

  useEffect(() => {
    if (activeProvider !== null) return;
    const pick = automaticProvider({ velmora: accountConnected, byok: keyConfigured, chatgpt: subscriptionConnected });
    if (pick) setActiveProvider(pick);
  }, [activeProvider, accountConnected, keyConfigured, subscriptionConnected, setActiveProvider]);

  return (
    <Section title={t("modelAccess")} testId="settings-model-access">
      <p className="-mt-1 mb-3 text-xs text-fg-secondary">{t("providerModeDesc")}</p>
      <div className="grid grid-cols-3 gap-2" role="group" aria-label={t("modelAccess")}>
        {MODES.map(({ mode, label, icon }) => (
          <ChoiceTile
            key={mode}
            chosen={selected === mode}
            testId={`mode-${mode}`}
            className="flex-col py-4 text-xs"
            onClick={() => {
              setSelected(mode);
              if (connected[mode]) setActiveProvider(mode);
            }}
          >
            {connected[mode] && (
              <span className="absolute right-2 top-2 size-2 rounded-full bg-success" aria-hidden data-testid={`mode-${mode}-dot`} />
            )}
            {icon}
            <span className="text-center font-medium">{t(label)}</span>
            {activeProvider === mode && connected[mode] && (
              <span className="rounded-full bg-surface-tertiary px-2 py-0.5 text-[10px] text-fg-primary" data-testid={`mode-${mode}-active`}>
                {t("activeProvider")}
              </span>
            )}
          </ChoiceTile>
        ))}
      </div>
      <div data-testid={`panel-${selected}`}>
        {selected === "velmora" && (
          <>
            <p className="mt-4 text-sm text-fg-secondary">{t("velmoraAccountDesc")}</p>
            <AccountPanel connected={connected} />
          </>
        )}
        {selected === "byok" && <KeyPanel connected={connected} />}
        {selected === "chatgpt" && <SubscriptionPanel connected={connected} />}
      </div>
    </Section>
  );
}

function RemoteSection() {
  const { t } = useTranslation("settings");
  return (
    <Section title={t("remote")} icon={<Wifi className="size-4" />} testId="settings-remote">
      <RemoteAccessSection />
    </Section>
  );
}

function About() {
  const { t } = useTranslation("settings");
  return (
    <Section title={t("about")} testId="settings-about">
      <div className="space-y-1 text-xs text-fg-secondary">
        <p>{t("aboutVersion")}</p>
        <p>{t("aboutDesc")}</p>
        <p>{t("aboutCopyright")}</p>
      </div>
    </Section>
  );
}

export function SettingsPage() {
  const { t } = useTranslation("settings");
  return (
    <div className="h-full overflow-y-auto" data-testid="settings-page">
      <div className="mx-auto w-full max-w-[42rem] px-4 py-8">
        <PageHeader title={t("title")} />
        <Appearance />
        <Separator />
        <Language />
        <Separator />
        <ModelAccess />
        <Separator />
        <RemoteSection />
        <Separator />
        <About />
      </div>
    </div>
  );
}
