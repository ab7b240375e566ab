"use client";
// The own-key panel: the backend checks a key with the service before it keeps it.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useQueryClient } from "@tanstack/react-query";
import { Check, Eye, EyeOff, Loader2, X } from "lucide-react";
import { Button } from "@/shared/ui/button";
import { Input } from "@/shared/ui/primitives";
import { queryKeys } from "@/shared/api/endpoints";
import { useSettingsStore } from "@/shared/stores/settings-store";
import { OPENROUTER_KEYS_URL } from "@/features/account";
import { backendDetail, removeApiKey, saveApiKey, useOwnKey } from "@/features/settings/api";
import { ErrorLine } from "@/features/settings/components/bits";
import { fallbackProvider, type ConnectedModes } from "@/features/settings/providers";

export function KeyPanel({ connected }: { connected: ConnectedModes }) {
  const { t } = useTranslation("settings");
  const queryClient = useQueryClient();
  const ownKey = useOwnKey();
  const [key, setKey] = useState("");
  const [visible, setVisible] = useState(false);
  const [saving, setSaving] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const refresh = () => {
    void queryClient.invalidateQueries({ queryKey: queryKeys.apiKeyStatus });
    void queryClient.invalidateQueries({ queryKey: queryKeys.models });
  };

  const save = async () => {
    if (!key.trim() || saving) return;
    setError(null);
    setSaving(true);
    try {
      // Sent as typed: the backend trims it.
      await saveApiKey(key);
      useSettingsStore.getState().setActiveProvider("byok");
      refresh();
      setKey("");
    } catch (err) {
      setError(backendDetail(err) ?? t("failedSaveKey"));
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    setRemoving(true);
    try {
      await removeApiKey();
      refresh();
      if (useSettingsStore.getState().activeProvider === "byok") {
        useSettingsStore.getState().setActiveProvider(fallbackProvider("byok", connected));
      }
    } catch {
      // the button becomes usable again
    } finally {
      setRemoving(false);
    }
  };

  return (
    <div className="mt-3">
      <p className="text-sm text-fg-secondary">
        {t("apiKeyDesc")}{" "}
        <a href={OPENROUTER_KEYS_URL} target="_blank" rel="noopener noreferrer" className="text-fg-primary underline underline-offset-2">
          openrouter.ai/keys
        </a>
        .
      </p>
      {ownKey && (
        <div className="mt-3 flex items-center gap-2 text-sm" data-testid="key-configured">
          <Check className="size-4 text-success" />
          <span className="font-mono text-xs" data-testid="masked-key">
            {ownKey.masked_key}
          </span>
          <Button
            variant="ghost"
            size="icon"
            className="size-7"
            title={t("removeApiKey")}
            aria-label={t("removeApiKey")}
            disabled={removing}
            onClick={() => void remove()}
            data-testid="key-remove"
          >
            {removing ? <Loader2 className="animate-spin" /> : <X />}
          </Button>
        </div>
      )}
      <form
        className="mt-3 flex gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <div className="relative flex-1">
          <Input
            type={visible ? "text" : "password"}
            placeholder="sk-or-v1-..."
            aria-label={t("ownApiKey")}
            autoComplete="off"
            spellCheck={false}
            value={key}
            onChange={(e) => setKey(e.target.value)}
            className="pr-9 font-mono"
            data-testid="key-input"
          />
          <button
            type="button"
            onClick={() => setVisible(!visible)}
            aria-pressed={visible}
            aria-label={visible ? t("hideKey") : t("showKey")}
            className="absolute right-1 top-1/2 flex size-7 -translate-y-1/2 items-center justify-center rounded-md text-fg-tertiary hover:text-fg-primary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
          >
            {visible ? <EyeOff className="size-4" /> : <Eye className="size-4" />}
          </button>
        </div>
        <Button type="submit" variant="outline" disabled={!key.trim() || saving} data-testid="key-save">
          {saving && <Loader2 className="animate-spin" />} {t("save")}
        </Button>
      </form>
      <ErrorLine text={error} testId="key-error" />
    </div>
  );
}
