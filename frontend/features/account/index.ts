// The hosted account: its service client, the signed-in user and the sign-in steps.
export { ProxyApiError, balanceToUser, proxyApi, syncBackendAccountTokens } from "./api";
export { DEFAULT_AUTH, useAuthStore, type AccountUser } from "./auth-store";
export { AccountSignInSteps, useAccountSignIn, type AccountSignInTexts } from "./components/account-sign-in";
export { installAccountHooks } from "./install";
export { useBalance } from "./queries";
export { ACCOUNT_PATHS, ACCOUNT_SERVICE_URL, OPENROUTER_KEYS_URL, serviceDetail } from "./service";
