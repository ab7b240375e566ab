"use client";
// The subscription panel: browser sign-in with a pasted-address fall-back, re-authorisation and
// disconnect.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useQueryClient } from "@tanstack/react-query";
import { AlertTriangle, Check, Loader2, RotateCw } from "lucide-react";
import { Button } from "@/shared/ui/button";
import { Input } from "@/shared/ui/primitives";
import { queryKeys } from "@/shared/api/endpoints";
import { useSettingsStore } from "@/shared/stores/settings-store";
import { joinClassNames } from "@/shared/utils";
import { disconnectSubscription, useSubscriptionStatus } from "@/features/settings/api";
import { startSubscriptionLogin, submitCallbackUrl, useSubscriptionLoginStore } from "@/features/settings/subscription-login";
import { ErrorLine } from "@/features/settings/components/bits";
import { fallbackProvider, type ConnectedModes } from "@/features/settings/providers";

function SignInButton() {
  const { t } = useTranslation("settings");
  const queryClient = useQueryClient();
  const starting = useSubscriptionLoginStore((s) => s.starting);
  const waiting = useSubscriptionLoginStore((s) => s.waiting);
  return (
    <Button
      variant="outline"
      size="sm"
      disabled={starting || waiting}
      onClick={() => startSubscriptionLogin(queryClient)}
      data-testid="chatgpt-sign-in"
    >
      {starting || waiting ? <Loader2 className="animate-spin" /> : <RotateCw />}
      {waiting ? t("chatgptWaiting") : t("chatgptSignIn")}
    </Button>
  );
}

function PasteFallback() {
  const { t } = useTranslation("settings");
  const queryClient = useQueryClient();
  const [url, setUrl] = useState("");
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const submit = async () => {
    if (!url.trim() || busy) return;
    setBusy(true);
    setFailed(false);
    try {
      await submitCallbackUrl(queryClient, url);
      setUrl("");
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      className="mt-3"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <label className="text-xs text-fg-secondary" htmlFor="chatgpt-callback">
        {t("chatgptPasteInstruction")}
      </label>
      <div className="mt-2 flex gap-2">
        <Input
          id="chatgpt-callback"
          className="font-mono text-xs"
          placeholder={t("chatgptPastePlaceholder")}
          value={url}
          onChange={(e) => setUrl(e.target.value)}
          data-testid="chatgpt-callback"
        />
        <Button type="submit" size="sm" variant="outline" disabled={!url.trim() || busy} data-testid="chatgpt-callback-submit">
          {busy && <Loader2 className="animate-spin" />} {t("chatgptSubmitCallback")}
        </Button>
      </div>
      <ErrorLine text={failed ? t("chatgptManualCallbackFailed") : null} testId="chatgpt-callback-error" />
    </form>
  );
}

export function SubscriptionPanel({ connected }: { connected: ConnectedModes }) {
  const { t } = useTranslation("settings");
  const queryClient = useQueryClient();
  const status = useSubscriptionStatus();
  const waiting = useSubscriptionLoginStore((s) => s.waiting);
  const startFailed = useSubscriptionLoginStore((s) => s.startFailed);
  const [disconnecting, setDisconnecting] = useState(false);
  const sub = status.data;

  const disconnect = async () => {
    setDisconnecting(true);
    try {
      await disconnectSubscription();
      await queryClient.refetchQueries({ queryKey: queryKeys.openaiSubscription });
      void queryClient.invalidateQueries({ queryKey: queryKeys.models });
      if (useSettingsStore.getState().activeProvider === "chatgpt") {
        useSettingsStore.getState().setActiveProvider(fallbackProvider("chatgpt", connected));
      }
    } catch {
      // the button becomes usable again
    } finally {
      setDisconnecting(false);
    }
  };

  return (
    <div className="mt-3">
      <p className="text-sm text-fg-secondary">{t("chatgptSubscriptionDesc")}</p>
      {sub?.is_connected ? (
        <div className="mt-3">
          <div
            className={joinClassNames(
              "flex items-center justify-between gap-3 rounded-xl border p-3 text-sm",
              sub.needs_reauth ? "border-warning" : "border-line",
            )}
            data-testid="chatgpt-connected"
          >
            <span className="flex min-w-0 items-center gap-2">
              {sub.needs_reauth ? (
                <AlertTriangle className="size-4 shrink-0 text-warning" />
              ) : (
                <Check className="size-4 shrink-0 text-success" />
              )}
              <span className="truncate">{sub.email || t("chatgptConnected")}</span>
            </span>
            <span className={joinClassNames("shrink-0 text-xs", sub.needs_reauth ? "text-warning" : "text-success")}>
              {sub.needs_reauth ? t("chatgptNeedsReauth") : t("chatgptActive")}
            </span>
          </div>
          <div className="mt-3 flex gap-2">
            {sub.needs_reauth && <SignInButton />}
            <Button variant="ghost" size="sm" disabled={disconnecting} onClick={() => void disconnect()} data-testid="chatgpt-disconnect">
              {disconnecting && <Loader2 className="animate-spin" />} {t("disconnect")}
            </Button>
          </div>
          {sub.needs_reauth && <ErrorLine text={startFailed ? t("chatgptLoginFailed") : null} />}
          {sub.needs_reauth && waiting && <PasteFallback />}
        </div>
      ) : (
        <div className="mt-3">
          <SignInButton />
          <ErrorLine text={startFailed ? t("chatgptLoginFailed") : null} testId="chatgpt-start-error" />
          {waiting && <PasteFallback />}
        </div>
      )}
    </div>
  );
}
