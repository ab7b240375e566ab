// Installs the account steps into the hooks the model list and the stream code call.
import { setAccountBalanceRefresh, setBackendAccountSync } from "@/shared/api/account-sync";
import { useAuthStore } from "@/features/account/auth-store";
import { applyBalanceToUser, proxyApi, syncBackendAccountTokens, type Balance } from "@/features/account/api";

let installed = false;

export function installAccountHooks(): void {
  if (installed) return;
  installed = true;
  setBackendAccountSync(() => syncBackendAccountTokens().then(() => undefined));
  setAccountBalanceRefresh(async () => {
    if (!useAuthStore.getState().isConnected) return;
    applyBalanceToUser(await proxyApi.get<Balance>("/api/billing/balance"));
  });
}
