"use client";
// The hosted-account panel: sign-in or registration with the e-mailed code, and the connected
// account with its balance or free quota.
import { useState } from "react";
import Link from "next/link";
import { useTranslation } from "react-i18next";
import { useQueryClient } from "@tanstack/react-query";
import { Check, CreditCard, Loader2, LogOut } from "lucide-react";
import { Button, buttonClassNames } from "@/shared/ui/button";
import { queryKeys } from "@/shared/api/endpoints";
import { useSettingsStore } from "@/shared/stores/settings-store";
import { AccountSignInSteps, ProxyApiError, serviceDetail, useAccountSignIn, useAuthStore, type AccountSignInTexts, type AccountUser } from "@/features/account";
import { disconnectVelmoraAccount } from "@/features/settings/api";
import { ErrorLine } from "@/features/settings/components/bits";
import { fallbackProvider, type ConnectedModes } from "@/features/settings/providers";

/** "Free: 12K / 1000K tokens": the weekly free quota in thousands. */
export function freeQuotaLine(user: Pick<AccountUser, "daily_free_tokens_used" | "daily_free_token_limit">): string {
  const used = Math.round((user.daily_free_tokens_used ?? 0) / 1000);
  const limit = Math.round((user.daily_free_token_limit ?? 0) / 1000);
  return `Free: ${used}K / ${limit}K tokens`;
}

function ConnectedAccount({ user, connected }: { user: AccountUser; connected: ConnectedModes }) {
  const { t } = useTranslation("settings");
  const queryClient = useQueryClient();
  const [busy, setBusy] = useState(false);
  const credits = user.billing_mode === "credits";
  const used = user.daily_free_tokens_used ?? 0;
  const limit = user.daily_free_token_limit ?? 0;
  const share = limit > 0 ? Math.min(100, (100 * used) / limit) : 0;

  const disconnect = async () => {
    setBusy(true);
    try {
      await disconnectVelmoraAccount();
      const wasActive = useSettingsStore.getState().activeProvider === "velmora";
      // The key status named the account's token until now: it is read afresh, and counts as no
      // key meanwhile, so neither the fall-back nor the automatic choice lands on a key that is gone.
      void queryClient.resetQueries({ queryKey: queryKeys.apiKeyStatus });
      useAuthStore.getState().logout();
      void queryClient.invalidateQueries({ queryKey: queryKeys.models });
      if (wasActive) useSettingsStore.getState().setActiveProvider(fallbackProvider("velmora", connected));
    } catch {
      // the button becomes usable again
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="mt-3">
      <div className="rounded-xl border border-line p-3" data-testid="account-connected">
        <div className="flex items-center justify-between gap-3 text-sm">
          <span className="flex min-w-0 items-center gap-2">
            <Check className="size-4 shrink-0 text-success" />
            <span className="truncate">{user.email}</span>
          </span>
          <span className="shrink-0 font-mono text-xs text-fg-secondary" data-testid="account-balance">
            {credits ? `$${((user.credit_balance ?? 0) / 100).toFixed(2)}` : freeQuotaLine(user)}
          </span>
        </div>
        {user.billing_mode === "free" && (
          <div className="mt-2 h-1 overflow-hidden rounded-full bg-surface-tertiary">
            <div className="h-full rounded-full bg-brand" style={{ width: `${share}%` }} />
          </div>
        )}
      </div>
      <div className="mt-3 flex gap-2">
        <Link href="/billing" className={buttonClassNames("outline", "sm")}>
          <CreditCard /> {t("buyCredits")}
        </Link>
        <Button variant="ghost" size="sm" onClick={() => void disconnect()} disabled={busy} data-testid="account-disconnect">
          {busy ? <Loader2 className="animate-spin" /> : <LogOut />} {t("disconnect")}
        </Button>
      </div>
    </div>
  );
}

export function AccountPanel({ connected }: { connected: ConnectedModes }) {
  const { t } = useTranslation("settings");
  const queryClient = useQueryClient();
  const isConnected = useAuthStore((s) => s.isConnected);
  const user = useAuthStore((s) => s.user);
  const flow = useAccountSignIn({
    initialMode: "login",
    onSignedIn: () => {
      useSettingsStore.getState().setActiveProvider("velmora");
      void queryClient.invalidateQueries({ queryKey: queryKeys.apiKeyStatus });
      void queryClient.invalidateQueries({ queryKey: queryKeys.models });
      flow.clear();
    },
    submitErrorText: (err) =>
      err instanceof ProxyApiError ? (serviceDetail(err) ?? t("authFailed")) : t("connectionFailed"),
    verifyErrorText: (err) => serviceDetail(err) ?? t("verificationFailed"),
    resendErrorText: null,
  });

  if (isConnected && user) return <ConnectedAccount user={user} connected={connected} />;

  const texts: AccountSignInTexts = {
    email: "Email",
    password: "Password",
    passwordPlaceholder: () => "Password (min 8 characters)",
    submit: (mode) => (mode === "login" ? t("signIn") : t("createAccount")),
    switchMode: (mode) => (mode === "login" ? t("createAccountLink") : t("alreadyHaveAccount")),
    codeSentTo: t("verificationSent"),
    code: t("sixDigitCode"),
    verify: t("verify"),
    resend: t("resend"),
    newCodeSent: t("newCodeSent"),
    backToCredentials: t("back"),
  };
  return (
    <AccountSignInSteps
      flow={flow}
      texts={texts}
      look="panel"
      testIdPrefix="account"
      errorLine={(text, testId) => <ErrorLine text={text} testId={testId} />}
    />
  );
}
