// The hosted account service as the sign-in views reach it: its default address (a build
// setting), the account paths, and the shared steps of a sign-in.
import { ProxyApiError, completeAccountSignIn, proxyApi } from "@/features/account/api";

export const ACCOUNT_SERVICE_URL = (process.env.NEXT_PUBLIC_VELMORA_ACCOUNT_URL || "https://account.velmora.app").replace(
  /\/+$/,
  "",
);

export const OPENROUTER_KEYS_URL = process.env.NEXT_PUBLIC_OPENROUTER_KEYS_URL || "https://openrouter.ai/keys";

export const ACCOUNT_PATHS = {
  LOGIN: "/api/auth/login",
  REGISTER: "/api/auth/register",
  VERIFY: "/api/auth/verify",
  RESEND: "/api/auth/resend",
  BALANCE: "/api/billing/balance",
  PACKS: "/api/billing/packs",
  CREATE_CHECKOUT: "/api/billing/create-checkout",
  TRANSACTIONS: (limit: number, offset: number) => `/api/billing/transactions?limit=${limit}&offset=${offset}`,
  CHECKOUT_RETURN: "/api/billing/checkout-return",
} as const;

interface Tokens {
  access_token: string;
  refresh_token: string;
}

/** The digits of a typed code, at most six. */
export function codeDigits(text: string): string {
  return text.replace(/\D/g, "").slice(0, 6);
}

/** The `detail` text of an account-service refusal, or null. */
export function serviceDetail(err: unknown): string | null {
  if (!(err instanceof ProxyApiError)) return null;
  const body = err.body as { detail?: unknown } | null;
  return body && typeof body === "object" && typeof body.detail === "string" ? body.detail : null;
}

/** Signs in with e-mail and password: tokens from the service, profile, hand-over, store. */
export async function signInWithPassword(email: string, password: string): Promise<void> {
  const tokens = await proxyApi.authPost<Tokens>(ACCOUNT_SERVICE_URL, ACCOUNT_PATHS.LOGIN, { email, password });
  await completeAccountSignIn(ACCOUNT_SERVICE_URL, tokens);
}

/** Asks the service to register the address; it e-mails a code. */
export async function registerAccount(email: string, password: string): Promise<void> {
  await proxyApi.authPost(ACCOUNT_SERVICE_URL, ACCOUNT_PATHS.REGISTER, { email, password });
}

/** Confirms a registration with the e-mailed code and signs in. */
export async function verifyAccount(email: string, code: string): Promise<void> {
  const tokens = await proxyApi.authPost<Tokens>(ACCOUNT_SERVICE_URL, ACCOUNT_PATHS.VERIFY, { email, code });
  await completeAccountSignIn(ACCOUNT_SERVICE_URL, tokens);
}

export async function resendCode(email: string): Promise<void> {
  await proxyApi.authPost(ACCOUNT_SERVICE_URL, ACCOUNT_PATHS.RESEND, { email });
}
