"use client";
// The billing page: balance, credit packs through the hosted checkout, its return, and the
// account's transactions.
import { useEffect, useRef, useState } from "react";
import Link from "next/link";
import { usePathname, useRouter, useSearchParams } from "next/navigation";
import { useTranslation } from "react-i18next";
import { translate } from "@/shared/i18n";
import { keepPreviousData, useQuery, useQueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import {
  AlertCircle,
  ArrowDownRight,
  ArrowUpRight,
  ChevronLeft,
  ChevronRight,
  CreditCard,
  Gift,
  Loader2,
  RotateCcw,
} from "lucide-react";
import { queryKeys } from "@/shared/api/endpoints";
import { IS_DESKTOP, desktopAPI } from "@/shared/desktop";
import { buttonClassNames } from "@/shared/ui/button";
import { Logo, Separator, Skeleton } from "@/shared/ui/primitives";
import { PageHeader } from "@/shared/ui/page-header";
import { parseBackendTime } from "@/shared/time";
import { joinClassNames } from "@/shared/utils";
import { ACCOUNT_PATHS, ACCOUNT_SERVICE_URL, balanceToUser, proxyApi, useAuthStore, useBalance } from "@/features/account";
import {
  PAGE_SIZE,
  checkoutReturnUrl,
  formatAmount,
  formatBalance,
  formatPackPrice,
  groupTransactions,
  pageCount,
  type Pack,
  type Transaction,
} from "@/features/billing/transactions";

type Channel = "card" | "alipay";

const TYPE_STYLE: Record<string, { icon: typeof CreditCard; tone: string }> = {
  purchase: { icon: ArrowUpRight, tone: "text-success" },
  usage: { icon: ArrowDownRight, tone: "text-destructive" },
  bonus: { icon: Gift, tone: "text-success" },
  refund: { icon: RotateCcw, tone: "text-success" },
};
const OTHER_STYLE = { icon: CreditCard, tone: "text-fg-secondary" };

function formatTime(text: string, language: string): string {
  const ms = parseBackendTime(text);
  if (Number.isNaN(ms)) return text;
  return new Date(ms).toLocaleString(language || undefined, {
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}

function TransactionRow({ item, first }: { item: Transaction; first: boolean }) {
  const { t, i18n } = useTranslation("billing");
  const { icon: Icon, tone } = TYPE_STYLE[item.type] ?? OTHER_STYLE;
  return (
    <li className={joinClassNames("flex items-center gap-3 px-3 py-2.5", !first && "border-t border-line")} data-testid="transaction">
      <Icon className={joinClassNames("size-4 shrink-0", tone)} aria-hidden />
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm" data-testid="transaction-description">
          {item.description}
        </div>
        <div className="text-xs text-fg-tertiary">{formatTime(item.time_created, i18n.language)}</div>
      </div>
      <div className="shrink-0 text-right">
        <div className={joinClassNames("font-mono text-sm", tone)} data-testid="transaction-amount">
          {formatAmount(item.amount)}
        </div>
        <div className="font-mono text-xs text-fg-tertiary">
          {t("bal")}: {formatBalance(item.balance_after)}
        </div>
      </div>
    </li>
  );
}

/** Folds each new balance into the stored user record when one of its values changed. */
function useBalanceIntoUser(balance: ReturnType<typeof useBalance>["data"]) {
  const user = useAuthStore((s) => s.user);
  const updateUser = useAuthStore((s) => s.updateUser);
  useEffect(() => {
    if (!balance || !user) return;
    const next = balanceToUser(user, balance);
    const changed =
      next.billing_mode !== user.billing_mode ||
      next.credit_balance !== user.credit_balance ||
      next.daily_free_tokens_used !== user.daily_free_tokens_used ||
      next.daily_free_token_limit !== user.daily_free_token_limit;
    if (changed) updateUser(next);
  }, [balance, user, updateUser]);
}

/** The checkout's return (`?checkout=success|cancel`): one notification, then the plain address. */
function useCheckoutReturn() {
  const params = useSearchParams();
  const router = useRouter();
  const pathname = usePathname();
  const queryClient = useQueryClient();
  const value = params.get("checkout");
  const handled = useRef<string | null>(null);
  useEffect(() => {
    if (!value || handled.current === value) return;
    handled.current = value;
    if (value === "success") {
      toast.success(translate("billing:paymentCompleted"));
      void queryClient.invalidateQueries({ queryKey: queryKeys.billing.balance });
      void queryClient.invalidateQueries({ queryKey: ["billing", "transactions"] });
    } else if (value === "cancel") {
      toast(translate("billing:checkoutCancelled"));
    }
    router.replace(pathname ?? "/billing");
  }, [value, router, pathname, queryClient]);
}

function SignedIn() {
  const { t } = useTranslation("billing");
  const proxyUrl = useAuthStore((s) => s.proxyUrl);
  const [channel, setChannel] = useState<Channel>("card");
  const [page, setPage] = useState(0);
  const [checkoutError, setCheckoutError] = useState<string | null>(null);
  const [opening, setOpening] = useState(false);

  const balance = useBalance();
  useBalanceIntoUser(balance.data);
  const packs = useQuery({
    queryKey: queryKeys.billing.packs,
    queryFn: () => proxyApi.get<Pack[]>(ACCOUNT_PATHS.PACKS),
    staleTime: 3_600_000,
  });
  const transactions = useQuery({
    queryKey: queryKeys.billing.transactions(page),
    queryFn: () =>
      proxyApi.get<{ items: Transaction[]; total: number }>(ACCOUNT_PATHS.TRANSACTIONS(PAGE_SIZE, PAGE_SIZE * page)),
    placeholderData: keepPreviousData,
  });

  const buy = async (pack: Pack) => {
    setCheckoutError(null);
    setOpening(true);
    try {
      const back = checkoutReturnUrl(proxyUrl, ACCOUNT_SERVICE_URL);
      const answer = await proxyApi.post<{ checkout_url: string }>(ACCOUNT_PATHS.CREATE_CHECKOUT, {
        pack_id: pack.id,
        payment_channel: channel,
        success_url: `${back}?checkout=success`,
        cancel_url: `${back}?checkout=cancel`,
      });
      if (IS_DESKTOP) await desktopAPI.openExternal(answer.checkout_url);
      else window.open(answer.checkout_url, "_blank", "noopener,noreferrer");
    } catch (err) {
      setCheckoutError((err instanceof Error && err.message) || t("checkoutFailed"));
    } finally {
      setOpening(false);
    }
  };

  const items = transactions.data?.items ?? [];
  const total = transactions.data?.total ?? 0;
  const pages = pageCount(total);
  const rows = groupTransactions(items);

  return (
    <>
      <section className="py-6" aria-label={t("balance")}>
        <h2 className="mb-3 text-sm font-semibold">{t("balance")}</h2>
        {balance.isPending ? (
          <Skeleton className="h-20" />
        ) : balance.data ? (
          <div className="rounded-xl border border-line p-4" data-testid="billing-balance">
            <div className="flex items-center gap-1.5 text-xs uppercase tracking-wide text-fg-tertiary">
              <CreditCard className="size-3.5" /> {t("credits")}
            </div>
            <div className="mt-1 font-mono text-3xl font-semibold" data-testid="billing-balance-amount">
              ${(balance.data.credits / 100).toFixed(2)}
            </div>
          </div>
        ) : null}
      </section>
      <Separator />
      <section className="py-6" aria-label={t("buyCredits")}>
        <h2 className="text-sm font-semibold">{t("buyCredits")}</h2>
        <p className="mt-1 text-xs text-fg-secondary">{t("buyCreditsDesc")}</p>
        <div className="mt-4 rounded-xl border border-line p-3">
          <div className="mb-2 text-xs text-fg-secondary" id="payment-method">
            {t("paymentMethod")}
          </div>
          <div className="grid grid-cols-2 gap-2" role="group" aria-labelledby="payment-method">
            {(["card", "alipay"] as const).map((c) => (
              <button
                key={c}
                type="button"
                aria-pressed={channel === c}
                onClick={() => setChannel(c)}
                data-testid={`channel-${c}`}
                className={joinClassNames(
                  "rounded-lg border px-3 py-2 text-sm transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring",
                  channel === c ? "border-brand bg-surface-secondary text-fg-primary" : "border-line text-fg-secondary",
                )}
              >
                {c === "card" ? t("internationalCard") : t("alipay")}
              </button>
            ))}
          </div>
          {channel === "alipay" && <p className="mt-2 text-xs text-fg-secondary">{t("alipayNote")}</p>}
        </div>
        <div className="mt-4">
          {packs.isPending ? (
            <div className="grid grid-cols-3 gap-3">
              {[0, 1, 2].map((i) => (
                <Skeleton key={i} className="h-32" />
              ))}
            </div>
          ) : packs.data?.length ? (
            <div className="grid grid-cols-1 gap-3 sm:grid-cols-3">
              {packs.data.map((pack, i) => (
                <button
                  key={pack.id}
                  type="button"
                  disabled={opening}
                  onClick={() => void buy(pack)}
                  data-testid="billing-pack"
                  className={joinClassNames(
                    "relative flex flex-col items-center justify-center rounded-xl border px-4 py-6 transition-colors hover:bg-surface-secondary",
                    "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 disabled:opacity-50",
                    i === 1 ? "border-brand ring-1 ring-brand" : "border-line",
                  )}
                >
                  {i === 1 && (
                    <span className="absolute -top-2.5 rounded-full bg-brand px-2 py-0.5 text-[10px] font-medium text-on-brand">
                      {t("popular")}
                    </span>
                  )}
                  <span className="font-mono text-2xl font-semibold">{formatPackPrice(pack.price_usd)}</span>
                  <span className="mt-1 text-xs text-fg-secondary">{t("creditsLabel")}</span>
                </button>
              ))}
            </div>
          ) : null}
          {opening && (
            <p className="mt-3 flex items-center gap-1.5 text-xs text-fg-secondary" role="status">
              <Loader2 className="size-3.5 animate-spin" /> {t("openingCheckout")}
            </p>
          )}
          {checkoutError && (
            <p className="mt-3 flex items-center gap-1.5 text-xs text-destructive" role="alert" data-testid="checkout-error">
              <AlertCircle className="size-3.5 shrink-0" /> {checkoutError}
            </p>
          )}
        </div>
      </section>
      <Separator />
      <section className="py-6" aria-label={t("transactionHistory")}>
        <h2 className="mb-3 text-sm font-semibold">{t("transactionHistory")}</h2>
        {transactions.isPending ? (
          <div className="space-y-2">
            {[0, 1, 2, 3, 4].map((i) => (
              <Skeleton key={i} className="h-12" />
            ))}
          </div>
        ) : rows.length ? (
          <>
            <ul
              className={joinClassNames("rounded-xl border border-line", transactions.isPlaceholderData && "opacity-60")}
              data-testid="transactions"
            >
              {rows.map((item, i) => (
                <TransactionRow key={item.id} item={item} first={i === 0} />
              ))}
            </ul>
            {total > PAGE_SIZE && (
              <nav className="mt-3 flex items-center justify-center gap-4 text-xs" aria-label={t("transactionHistory")}>
                <button
                  type="button"
                  disabled={page === 0}
                  onClick={() => setPage(Math.max(0, page - 1))}
                  className="flex items-center gap-1 rounded-md px-2 py-1 hover:bg-surface-secondary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:pointer-events-none disabled:opacity-30"
                >
                  <ChevronLeft className="size-3.5" /> {t("prevPage")}
                </button>
                <span data-testid="page-indicator">{t("pageIndicator", { current: page + 1, total: pages })}</span>
                <button
                  type="button"
                  disabled={page >= pages - 1}
                  onClick={() => setPage(Math.min(pages - 1, page + 1))}
                  data-testid="next-page"
                  className="flex items-center gap-1 rounded-md px-2 py-1 hover:bg-surface-secondary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:pointer-events-none disabled:opacity-30"
                >
                  {t("nextPage")} <ChevronRight className="size-3.5" />
                </button>
              </nav>
            )}
          </>
        ) : (
          <p className="py-6 text-center text-sm text-fg-secondary">{t("noTransactions")}</p>
        )}
      </section>
    </>
  );
}

function SignedOut() {
  const { t } = useTranslation("billing");
  return (
    <div className="flex flex-col items-center gap-4 py-20 text-center" data-testid="billing-signed-out">
      <Logo size={40} className="opacity-60" />
      <p className="text-sm text-fg-secondary">{t("connectPrompt")}</p>
      <Link href="/settings" className={buttonClassNames("outline", "sm")}>
        {t("goToSettings")}
      </Link>
    </div>
  );
}

export function BillingPage() {
  const { t } = useTranslation("billing");
  const isConnected = useAuthStore((s) => s.isConnected);
  useCheckoutReturn();
  return (
    <div className="h-full overflow-y-auto" data-testid="billing-page">
      <div className="mx-auto w-full max-w-[42rem] px-4 py-8">
        <PageHeader title={t("title")} />
        {isConnected ? <SignedIn /> : <SignedOut />}
      </div>
    </div>
  );
}
