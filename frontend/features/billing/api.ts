// The account service's billing calls: credit packs, the transactions, a hosted checkout.
import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { queryKeys } from "@/shared/api/endpoints";
import { ACCOUNT_PATHS, ACCOUNT_SERVICE_URL, proxyApi } from "@/features/account";
import { PAGE_SIZE, checkoutReturnUrl, type Pack, type Transaction } from "@/features/billing/transactions";

export function usePacks() {
  return useQuery({
    queryKey: queryKeys.billing.packs,
    queryFn: () => proxyApi.get<Pack[]>(ACCOUNT_PATHS.PACKS),
    staleTime: 3_600_000,
  });
}

export function useTransactions(page: number) {
  return useQuery({
    queryKey: queryKeys.billing.transactions(page),
    queryFn: () =>
      proxyApi.get<{ items: Transaction[]; total: number }>(ACCOUNT_PATHS.TRANSACTIONS(PAGE_SIZE, PAGE_SIZE * page)),
    placeholderData: keepPreviousData,
  });
}

/** A checkout of the pack through the channel; it returns to the billing page with its outcome. */
export function createCheckout(packId: string, channel: string, proxyUrl: string) {
  const back = checkoutReturnUrl(proxyUrl, ACCOUNT_SERVICE_URL);
  return proxyApi.post<{ checkout_url: string }>(ACCOUNT_PATHS.CREATE_CHECKOUT, {
    pack_id: packId,
    payment_channel: channel,
    success_url: `${back}?checkout=success`,
    cancel_url: `${back}?checkout=cancel`,
  });
}
