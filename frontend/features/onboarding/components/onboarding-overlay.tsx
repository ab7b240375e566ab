"use client";
// First start: welcome, account sign-in or registration with an e-mailed code, or the skip to
// an own API key.
import { useEffect, useRef, useState } from "react";
import { AnimatePresence } from "motion/react";
import * as m from "motion/react-m";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { AlertCircle, ArrowLeft, ArrowRight, Check } from "lucide-react";
import { useQueryClient } from "@tanstack/react-query";
import { Button } from "@/shared/ui/button";
import { Logo } from "@/shared/ui/primitives";
import { useModalLayer } from "@/shared/ui/modal-focus";
import { queryKeys } from "@/shared/api/endpoints";
import { useSettingsStore } from "@/shared/stores/settings-store";
import { AccountSignInSteps, ProxyApiError, serviceDetail, useAccountSignIn, useAuthStore, type AccountSignInTexts } from "@/features/account";
import { MotionRoot } from "@/shared/ui/motion-root";

type Step = "welcome" | "auth" | "done";

const signInTexts = (t: TFunction): AccountSignInTexts => ({
  email: t("onboarding.email"),
  password: t("onboarding.password"),
  passwordPlaceholder: (mode) => (mode === "register" ? t("onboarding.passwordMin") : t("onboarding.password")),
  submit: (mode) => (mode === "register" ? t("onboarding.createAccount") : t("onboarding.signIn")),
  switchMode: (mode) => (mode === "login" ? t("onboarding.noAccount") : t("onboarding.haveAccount")),
  codeSentTo: t("onboarding.codeSentTo"),
  code: t("onboarding.code"),
  verify: t("onboarding.verify"),
  resend: t("onboarding.resend"),
  newCodeSent: t("onboarding.newCodeSent"),
  backToCredentials: t("onboarding.changeEmail"),
});

const EASE = [0.25, 0.1, 0.25, 1] as const;

/** The error line of a failed sign-in or registration. */
export function submitErrorText(err: unknown, t: TFunction): string {
  if (err instanceof ProxyApiError) return serviceDetail(err) ?? t("onboarding.authFailed");
  const message = err instanceof Error ? err.message : "";
  return message || t("onboarding.networkFailed");
}

/** The error line of a failed verification. */
export function verifyErrorText(err: unknown, t: TFunction): string {
  if (err instanceof ProxyApiError) return serviceDetail(err) ?? t("onboarding.verifyFailed");
  const message = err instanceof Error ? err.message : "";
  return message || t("onboarding.verifyFailed");
}

const slide = {
  enter: (d: number) => ({ x: 80 * d, opacity: 0 }),
  center: { x: 0, opacity: 1 },
  exit: (d: number) => ({ x: -80 * d, opacity: 0 }),
};

function OnboardingOverlayBody({ onSignInStart }: { onSignInStart?: () => void }) {
  const { t } = useTranslation("common");
  const queryClient = useQueryClient();
  const completeOnboarding = useSettingsStore((s) => s.completeOnboarding);
  const signedInEmail = useAuthStore((s) => s.user?.email ?? "");
  const [step, setStepRaw] = useState<Step>("welcome");
  const [direction, setDirection] = useState(1);
  const layer = useRef<HTMLDivElement>(null);
  useModalLayer(layer);

  const goTo = (next: Step, dir = 1) => {
    setDirection(dir);
    setStepRaw(next);
  };

  const flow = useAccountSignIn({
    initialMode: "register",
    onSignInStart,
    onSignedIn: async () => {
      // Without a chosen model access the chat would offer no model after this sign-in.
      const settings = useSettingsStore.getState();
      if (settings.activeProvider === null) settings.setActiveProvider("velmora");
      await Promise.all([
        queryClient.invalidateQueries({ queryKey: queryKeys.models }),
        queryClient.invalidateQueries({ queryKey: queryKeys.velmoraAccount }),
      ]);
      goTo("done");
    },
    submitErrorText: (err) => submitErrorText(err, t),
    verifyErrorText: (err) => verifyErrorText(err, t),
    resendErrorText: t("onboarding.resendFailed"),
  });
  const mode = flow.mode;

  return (
    <m.div
      ref={layer}
      role="dialog"
      aria-modal="true"
      aria-label={t("onboarding.welcome")}
      data-testid="onboarding"
      tabIndex={-1}
      className="fixed inset-0 z-[9998] flex items-center justify-center overflow-y-auto bg-surface-primary text-fg-primary outline-none"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      transition={{ duration: 0.4 }}
    >
      <div className="w-full max-w-[24rem] px-6 py-10">
        <AnimatePresence mode="wait" custom={direction} initial={false}>
          <m.div
            key={step}
            custom={direction}
            variants={slide}
            initial="enter"
            animate="center"
            exit="exit"
            transition={{ duration: 0.3, ease: EASE }}
          >
            {step === "welcome" && (
              <div className="flex flex-col items-center text-center">
                <m.div initial={{ opacity: 0 }} animate={{ opacity: 1 }} transition={{ duration: 1, delay: 0.2 }}>
                  <Logo size={80} />
                </m.div>
                <h1 className="mt-8 text-2xl font-semibold tracking-tight">{t("onboarding.welcome")}</h1>
                <p className="mt-2 max-w-[20rem] text-sm text-fg-secondary">{t("onboarding.intro")}</p>
                <div className="mt-10 flex w-full flex-col gap-3">
                  <Button
                    className="w-full"
                    onClick={() => {
                      flow.setMode("register");
                      goTo("auth");
                    }}
                  >
                    {t("onboarding.createAccount")} <ArrowRight />
                  </Button>
                  <Button
                    variant="outline"
                    className="w-full"
                    onClick={() => {
                      flow.setMode("login");
                      goTo("auth");
                    }}
                  >
                    {t("onboarding.signIn")}
                  </Button>
                </div>
                <Button variant="link" size="sm" className="mt-8 text-fg-secondary" onClick={completeOnboarding}>
                  {t("onboarding.skip")}
                </Button>
              </div>
            )}

            {step === "auth" && (
              <div>
                <Button
                  variant="ghost"
                  size="sm"
                  className="-ml-3"
                  onClick={() => {
                    flow.backToCredentials();
                    goTo("welcome", -1);
                  }}
                >
                  <ArrowLeft /> {t("onboarding.back")}
                </Button>
                <h1 className="mt-8 text-2xl font-semibold tracking-tight">
                  {mode === "register" ? t("onboarding.createTitle") : t("onboarding.welcomeBack")}
                </h1>
                <p className="mt-1 text-sm text-fg-secondary">
                  {mode === "register" ? t("onboarding.createHint") : t("onboarding.signInHint")}
                </p>

                <AccountSignInSteps
                  flow={flow}
                  texts={signInTexts(t)}
                  look="page"
                  testIdPrefix="onboarding"
                  autoFocus
                  errorLine={(text, testId) => (
                    <AnimatePresence>
                      {text && (
                        <m.p
                          role="alert"
                          data-testid={testId}
                          initial={{ opacity: 0, y: -4 }}
                          animate={{ opacity: 1, y: 0 }}
                          exit={{ opacity: 0 }}
                          className="mt-4 flex items-center gap-1.5 text-xs text-destructive"
                        >
                          <AlertCircle className="size-3.5 shrink-0" /> {text}
                        </m.p>
                      )}
                    </AnimatePresence>
                  )}
                />
              </div>
            )}

            {step === "done" && (
              <div className="flex flex-col items-center text-center">
                <m.div
                  className="flex size-16 items-center justify-center rounded-full border-2 border-success"
                  initial={{ scale: 0 }}
                  animate={{ scale: 1 }}
                  transition={{ type: "spring", stiffness: 300, damping: 20, delay: 0.1 }}
                >
                  <m.span
                    initial={{ scale: 0 }}
                    animate={{ scale: 1 }}
                    transition={{ type: "spring", stiffness: 400, delay: 0.3 }}
                  >
                    <Check className="size-8 text-success" />
                  </m.span>
                </m.div>
                <h1 className="mt-6 text-2xl font-semibold tracking-tight">{t("onboarding.allSet")}</h1>
                <p className="mt-2 text-sm text-fg-secondary">{t("onboarding.signedInAs")}</p>
                <p className="text-sm font-medium text-fg-primary" data-testid="onboarding-signed-in">
                  {signedInEmail}
                </p>
                <p className="mt-1 text-xs text-fg-tertiary">{t("onboarding.freeTokens")}</p>
                <Button className="mt-8 w-full" onClick={completeOnboarding} autoFocus>
                  {t("onboarding.startChatting")} <ArrowRight />
                </Button>
              </div>
            )}
          </m.div>
        </AnimatePresence>
      </div>
    </m.div>
  );
}

/**
 * Shows the overlay while onboarding is not finished and no account is connected. A sign-in
 * started here keeps it open to show its last step until "Start chatting".
 */

export function OnboardingOverlay({ onSignInStart }: { onSignInStart?: () => void }) {
  return (
    <MotionRoot>
      <OnboardingOverlayBody onSignInStart={onSignInStart} />
    </MotionRoot>
  );
}
