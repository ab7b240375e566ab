"use client";
// Buying credits: the payment channel, the credit packs and the hosted checkout they open.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { AlertCircle, Loader2 } from "lucide-react";
import { IS_DESKTOP, desktopAPI } from "@/shared/desktop";
import { Skeleton } from "@/shared/ui/primitives";
import { joinClassNames } from "@/shared/utils";
import { useAuthStore } from "@/features/account";
import { createCheckout, usePacks } from "@/features/billing/api";
import { formatPackPrice, type Pack } from "@/features/billing/transactions";

type Channel = "card" | "alipay";

export function BuyCredits() {
  const { t } = useTranslation("billing");
  const proxyUrl = useAuthStore((s) => s.proxyUrl);
  const [channel, setChannel] = useState<Channel>("card");
  const [checkoutError, setCheckoutError] = useState<string | null>(null);
  const [opening, setOpening] = useState(false);
  const packs = usePacks();

  const buy = async (pack: Pack) => {
    setCheckoutError(null);
    setOpening(true);
    try {
      const answer = await createCheckout(pack.id, channel, proxyUrl);
      if (IS_DESKTOP) await desktopAPI.openExternal(answer.checkout_url);
      else window.open(answer.checkout_url, "_blank", "noopener,noreferrer");
    } catch (err) {
      setCheckoutError((err instanceof Error && err.message) || t("checkoutFailed"));
    } finally {
      setOpening(false);
    }
  };

  return (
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
  );
}
