// The account's balance, shared by the billing and usage pages; re-read every 30 s while shown.
import { useQuery } from "@tanstack/react-query";
import { queryKeys } from "@/shared/api/endpoints";
import { useAuthStore } from "@/features/account/auth-store";
import { proxyApi, type Balance } from "@/features/account/api";
import { ACCOUNT_PATHS } from "@/features/account/service";

export const BALANCE_REFRESH_MS = 30_000;

export function useBalance() {
  const isConnected = useAuthStore((s) => s.isConnected);
  return useQuery({
    queryKey: queryKeys.billing.balance,
    queryFn: () => proxyApi.get<Balance>(ACCOUNT_PATHS.BALANCE),
    enabled: isConnected,
    refetchInterval: BALANCE_REFRESH_MS,
  });
}
