"use client";
// The hosted-account panel: sign-in or registration with the e-mailed code, and the connected
// account with its balance or free quota.
import { useState } from "react";
import Link from "next/link";
import { useTranslation } from "react-i18next";
import { useQueryClient } from "@tanstack/react-query";
import { Check, CreditCard, Loader2, LogOut, Mail, RotateCw } from "lucide-react";
import { Button, buttonClassNames } from "@/shared/ui/button";
import { Input } from "@/shared/ui/primitives";
import { api } from "@/shared/api/client";
import { API, queryKeys } from "@/shared/api/endpoints";
import { useSettingsStore } from "@/shared/stores/settings-store";
import { useAuthStore, type AccountUser } from "@/features/account/auth-store";
import { ProxyApiError } from "@/features/account/api";
import {
  codeDigits,
  registerAccount,
  resendCode,
  serviceDetail,
  signInWithPassword,
  verifyAccount,
} from "@/features/account/service";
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
      await api.delete(API.CONFIG.VELMORA_ACCOUNT);
      const wasActive = useSettingsStore.getState().activeProvider === "velmora";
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
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [mode, setMode] = useState<"login" | "register">("login");
  const [pending, setPending] = useState(false);
  const [code, setCode] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [verifying, setVerifying] = useState(false);
  const [resending, setResending] = useState(false);
  const [resent, setResent] = useState(false);
  const [submitError, setSubmitError] = useState<string | null>(null);
  const [verifyError, setVerifyError] = useState<string | null>(null);

  if (isConnected && user) return <ConnectedAccount user={user} connected={connected} />;

  const finish = () => {
    useSettingsStore.getState().setActiveProvider("velmora");
    void queryClient.invalidateQueries({ queryKey: queryKeys.apiKeyStatus });
    void queryClient.invalidateQueries({ queryKey: queryKeys.models });
    setEmail("");
    setPassword("");
    setCode("");
    setPending(false);
  };

  const submit = async () => {
    if (!email || !password || submitting) return;
    setSubmitError(null);
    setSubmitting(true);
    try {
      if (mode === "register") {
        await registerAccount(email, password);
        setPending(true);
      } else {
        await signInWithPassword(email, password);
        finish();
      }
    } catch (err) {
      setSubmitError(err instanceof ProxyApiError ? (serviceDetail(err) ?? t("authFailed")) : t("connectionFailed"));
    } finally {
      setSubmitting(false);
    }
  };

  const verify = async () => {
    if (code.length !== 6 || verifying) return;
    setVerifyError(null);
    setVerifying(true);
    try {
      await verifyAccount(email, code);
      finish();
    } catch (err) {
      setVerifyError(serviceDetail(err) ?? t("verificationFailed"));
    } finally {
      setVerifying(false);
    }
  };

  const resend = async () => {
    setResending(true);
    setResent(false);
    try {
      await resendCode(email);
      setCode("");
      setResent(true);
    } catch {
      // no message: the button becomes usable again
    } finally {
      setResending(false);
    }
  };

  if (pending) {
    return (
      <div className="mt-3" data-testid="account-verify">
        <p className="flex items-center gap-2 text-sm text-fg-secondary">
          <Mail className="size-4 shrink-0" />
          <span>
            {t("verificationSent")} <strong className="text-fg-primary">{email}</strong>
          </span>
        </p>
        <Input
          autoFocus
          inputMode="numeric"
          autoComplete="one-time-code"
          aria-label={t("sixDigitCode")}
          placeholder={t("sixDigitCode")}
          value={code}
          onChange={(e) => setCode(codeDigits(e.target.value))}
          className="mt-3 h-11 text-center font-mono text-lg tracking-[0.3em]"
          data-testid="account-code"
        />
        <div className="mt-3 flex items-center gap-2">
          <Button size="sm" disabled={code.length !== 6 || verifying} onClick={() => void verify()} data-testid="account-verify-button">
            {verifying && <Loader2 className="animate-spin" />} {t("verify")}
          </Button>
          <Button variant="ghost" size="sm" disabled={resending} onClick={() => void resend()}>
            {resending ? <Loader2 className="animate-spin" /> : <RotateCw />} {t("resend")}
          </Button>
          <Button
            variant="link"
            size="sm"
            className="ml-auto"
            onClick={() => {
              setPending(false);
              setCode("");
            }}
          >
            {t("back")}
          </Button>
        </div>
        <ErrorLine text={verifyError} testId="account-verify-error" />
        {resent && (
          <p className="mt-2 text-xs text-success" role="status">
            {t("newCodeSent")}
          </p>
        )}
      </div>
    );
  }

  return (
    <form
      className="mt-3 flex flex-col gap-2"
      autoComplete="off"
      data-testid="account-form"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      {/* One-time-code fields: password managers must not treat this as a log-in form. */}
      <Input
        type="email"
        placeholder="Email"
        aria-label="Email"
        autoComplete="one-time-code"
        data-1p-ignore
        data-lpignore="true"
        value={email}
        onChange={(e) => setEmail(e.target.value)}
        data-testid="account-email"
      />
      <Input
        type="password"
        placeholder="Password (min 8 characters)"
        aria-label="Password"
        autoComplete="one-time-code"
        data-1p-ignore
        data-lpignore="true"
        value={password}
        onChange={(e) => setPassword(e.target.value)}
        data-testid="account-password"
      />
      <div className="flex items-center gap-3">
        <Button type="submit" size="sm" disabled={!email || !password || submitting} data-testid="account-submit">
          {submitting && <Loader2 className="animate-spin" />} {mode === "login" ? t("signIn") : t("createAccount")}
        </Button>
        <Button
          type="button"
          variant="link"
          size="sm"
          onClick={() => {
            setMode(mode === "login" ? "register" : "login");
            setSubmitError(null);
          }}
        >
          {mode === "login" ? t("createAccountLink") : t("alreadyHaveAccount")}
        </Button>
      </div>
      <ErrorLine text={submitError} testId="account-error" />
    </form>
  );
}
