"use client";
// The hosted account's sign-in and registration with the e-mailed code, for the first-start
// overlay and the settings panel alike. The caller keeps the steps' state (`useAccountSignIn`),
// so what was typed survives the caller's own navigation; the view differs only in its texts,
// its spacing and its test ids.
import { useRef, useState, type ReactNode } from "react";
import { Check, Loader2, Mail, RotateCw } from "lucide-react";
import { Button } from "@/shared/ui/button";
import { Input } from "@/shared/ui/primitives";
import { joinClassNames } from "@/shared/utils";
import { codeDigits, registerAccount, resendCode, signInWithPassword, verifyAccount } from "@/features/account/service";

export type SignInMode = "login" | "register";

export interface AccountSignInOptions {
  initialMode: SignInMode;
  /** Called just before the request that signs in (password sign-in or code verification). */
  onSignInStart?: () => void;
  /** Called after the account service and the backend took the sign-in. */
  onSignedIn: () => void | Promise<void>;
  submitErrorText: (err: unknown) => string;
  verifyErrorText: (err: unknown) => string;
  /** The error line of a failed resend; null shows none. */
  resendErrorText: string | null;
}

export function useAccountSignIn(options: AccountSignInOptions) {
  const [mode, setModeRaw] = useState<SignInMode>(options.initialMode);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [codeSent, setCodeSent] = useState(false);
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [resending, setResending] = useState(false);
  const [resent, setResent] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The busy flag as of this moment: two Enters in one frame must not send twice.
  const running = useRef(false);
  const latest = useRef(options);
  latest.current = options;

  const run = async (work: () => Promise<void>, onError: (err: unknown) => string) => {
    if (running.current) return;
    running.current = true;
    setError(null);
    setBusy(true);
    try {
      await work();
    } catch (err) {
      setError(onError(err));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const submit = () => {
    if (!email || !password || running.current) return;
    void run(async () => {
      if (mode === "login") {
        latest.current.onSignInStart?.();
        await signInWithPassword(email, password);
        await latest.current.onSignedIn();
      } else {
        await registerAccount(email, password);
        setCodeSent(true);
      }
    }, (err) => latest.current.submitErrorText(err));
  };

  const verify = () => {
    if (code.length !== 6 || running.current) return;
    void run(async () => {
      latest.current.onSignInStart?.();
      await verifyAccount(email, code);
      await latest.current.onSignedIn();
    }, (err) => latest.current.verifyErrorText(err));
  };

  const resend = async () => {
    setError(null);
    setResent(false);
    setResending(true);
    try {
      await resendCode(email);
      setCode("");
      setResent(true);
    } catch {
      setError(latest.current.resendErrorText);
    } finally {
      setResending(false);
    }
  };

  return {
    mode,
    setMode: (next: SignInMode) => {
      setModeRaw(next);
      setError(null);
    },
    email,
    setEmail,
    password,
    setPassword,
    codeSent,
    code,
    setCode: (value: string) => setCode(codeDigits(value)),
    busy,
    resending,
    resent,
    error,
    submit,
    verify,
    resend: () => void resend(),
    /** Back from the code step to the address and password, which are kept. */
    backToCredentials: () => {
      setCodeSent(false);
      setCode("");
      setError(null);
    },
    /** After a finished sign-in: nothing typed stays behind. */
    clear: () => {
      setEmail("");
      setPassword("");
      setCode("");
      setCodeSent(false);
      setResent(false);
      setError(null);
    },
  };
}

export type AccountSignInFlow = ReturnType<typeof useAccountSignIn>;

export interface AccountSignInTexts {
  email: string;
  passwordPlaceholder: (mode: SignInMode) => string;
  password: string;
  submit: (mode: SignInMode) => string;
  switchMode: (mode: SignInMode) => string;
  codeSentTo: string;
  code: string;
  verify: string;
  resend: string;
  newCodeSent: string;
  backToCredentials: string;
}

const LOOKS = {
  // The first-start screen: roomy, full-width actions.
  page: {
    form: "mt-6 flex flex-col",
    password: "mt-3",
    actions: "mt-4 flex flex-col items-center gap-3",
    submit: "w-full",
    switchMode: "text-fg-secondary",
    size: "default",
    codeStep: "mt-6 flex flex-col",
    codeInput: "mt-4 h-12",
    codeActions: "mt-4 flex flex-col gap-3",
    verify: "w-full",
    codeLinks: "flex items-center justify-between",
    back: "ghost",
  },
  // A settings card: compact, actions in a row.
  panel: {
    form: "mt-3 flex flex-col gap-2",
    password: "",
    actions: "flex items-center gap-3",
    submit: "",
    switchMode: "",
    size: "sm",
    codeStep: "mt-3 flex flex-col",
    codeInput: "mt-3 h-11",
    codeActions: "mt-3 flex items-center gap-2",
    verify: "",
    codeLinks: "contents",
    back: "link",
  },
} as const;

export function AccountSignInSteps({
  flow,
  texts,
  look,
  testIdPrefix,
  autoFocus = false,
  errorLine,
}: {
  flow: AccountSignInFlow;
  texts: AccountSignInTexts;
  look: keyof typeof LOOKS;
  testIdPrefix: string;
  autoFocus?: boolean;
  /** Draws the error text; it gets the test id. */
  errorLine: (text: string | null, testId: string) => ReactNode;
}) {
  const l = LOOKS[look];
  const id = (name: string) => `${testIdPrefix}-${name}`;
  // In the settings card, password managers must not take this for a log-in form.
  const quiet = look === "panel" ? { autoComplete: "one-time-code", "data-1p-ignore": true, "data-lpignore": "true" } : {};
  const spinner = flow.busy && <Loader2 className="animate-spin" />;

  return (
    <>
      {!flow.codeSent ? (
        <form
          className={l.form}
          autoComplete={look === "panel" ? "off" : undefined}
          data-testid={id("form")}
          onSubmit={(e) => {
            e.preventDefault();
            flow.submit();
          }}
        >
          <Input
            type="email"
            placeholder={texts.email}
            aria-label={texts.email}
            autoFocus={autoFocus}
            {...quiet}
            value={flow.email}
            onChange={(e) => flow.setEmail(e.target.value)}
            data-testid={id("email")}
          />
          <Input
            type="password"
            className={l.password}
            placeholder={texts.passwordPlaceholder(flow.mode)}
            aria-label={texts.password}
            {...quiet}
            value={flow.password}
            onChange={(e) => flow.setPassword(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== "Enter") return;
              e.preventDefault();
              flow.submit();
            }}
            data-testid={id("password")}
          />
          <div className={l.actions}>
            <Button
              type="submit"
              size={l.size}
              className={l.submit}
              disabled={!flow.email || !flow.password || flow.busy}
              data-testid={id("submit")}
            >
              {spinner} {texts.submit(flow.mode)}
            </Button>
            <Button
              type="button"
              variant="link"
              size="sm"
              className={l.switchMode}
              onClick={() => flow.setMode(flow.mode === "login" ? "register" : "login")}
            >
              {texts.switchMode(flow.mode)}
            </Button>
          </div>
        </form>
      ) : (
        <div className={l.codeStep} data-testid={id("code-step")}>
          <p className="flex items-center gap-2 text-sm text-fg-secondary">
            <Mail className="size-4 shrink-0" />
            <span>
              {texts.codeSentTo} <strong className="text-fg-primary">{flow.email}</strong>
            </span>
          </p>
          <Input
            type="text"
            inputMode="numeric"
            autoComplete="one-time-code"
            placeholder={texts.code}
            aria-label={texts.code}
            autoFocus
            value={flow.code}
            onChange={(e) => flow.setCode(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") flow.verify();
            }}
            className={joinClassNames(l.codeInput, "text-center font-mono text-lg tracking-[0.3em]")}
            data-testid={id("code")}
          />
          <div className={l.codeActions}>
            <Button
              size={l.size}
              className={l.verify}
              disabled={flow.code.length !== 6 || flow.busy}
              onClick={flow.verify}
              data-testid={id("verify")}
            >
              {spinner} {texts.verify}
            </Button>
            <div className={l.codeLinks}>
              <Button variant="ghost" size="sm" disabled={flow.resending} onClick={flow.resend}>
                {flow.resending ? <Loader2 className="animate-spin" /> : <RotateCw />} {texts.resend}
              </Button>
              <Button
                variant={l.back}
                size="sm"
                className={look === "panel" ? "ml-auto" : undefined}
                onClick={flow.backToCredentials}
              >
                {texts.backToCredentials}
              </Button>
            </div>
          </div>
          {flow.resent && (
            <p className="mt-2 flex items-center gap-1.5 text-xs text-success" role="status">
              <Check className="size-3.5" /> {texts.newCodeSent}
            </p>
          )}
        </div>
      )}
      {errorLine(flow.error, id("error"))}
    </>
  );
}
