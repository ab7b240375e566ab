"use client";
// The billing page: balance, credit packs through the hosted checkout, its return, and the
// account's transactions.
import { useEffect, useRef, useState } from "react";
import Link from "next/link";
import { usePathname, useRouter, useSearchParams } from "next/navigation";
import { useTranslation } from "react-i18next";
import { translate } from "@/shared/i18n";
import { useQueryClient } from "@tanstack/react-query";
import { toast } from "@/shared/ui/toast";
import {
  ArrowDownRight,
  ArrowUpRight,
  ChevronLeft,
  ChevronRight,
  CreditCard,
  Gift,
  RotateCcw,
} from "lucide-react";
import { queryKeys } from "@/shared/api/endpoints";
import { buttonClassNames } from "@/shared/ui/button";
import { Logo, Separator, Skeleton } from "@/shared/ui/primitives";
import { PageHeader } from "@/shared/ui/page-header";
import { parseBackendTime } from "@/shared/time";
import { joinClassNames } from "@/shared/utils";
import { balanceToUser, useAuthStore, useBalance } from "@/features/account";
import {
  PAGE_SIZE,
  formatAmount,
  formatBalance,
  groupTransactions,
  pageCount,
  type Transaction,
} from "@/features/billing/transactions";
import { useTransactions } from "@/features/billing/api";
import { BuyCredits } from "@/features/billing/components/buy-credits";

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

function Balance() {
  const { t } = useTranslation("billing");
  const balance = useBalance();
  useBalanceIntoUser(balance.data);
  return (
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
  );
}

function TransactionHistory() {
  const { t } = useTranslation("billing");
  const [page, setPage] = useState(0);
  const transactions = useTransactions(page);
  const items = transactions.data?.items ?? [];
  const total = transactions.data?.total ?? 0;
  const pages = pageCount(total);
  const rows = groupTransactions(items);
  return (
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
  );
}

function SignedIn() {
  return (
    <>
      <Balance />
      <Separator />
      <BuyCredits />
      <Separator />
      <TransactionHistory />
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
