"use client";
import Link from "next/link";
import { useTranslation } from "react-i18next";
import { Clock, CreditCard, Sparkles } from "lucide-react";
import { useUpgradeStore } from "@/features/chat";
import { Button } from "@/shared/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "@/shared/ui/dialog";

export function UpgradeDialogView() {
  const { t } = useTranslation("billing");
  const reason = useUpgradeStore((s) => s.upgradeReason);
  const dismiss = useUpgradeStore((s) => s.dismissUpgrade);
  const quota = reason === "quota_exceeded";
  return (
    <Dialog open={reason !== null} onOpenChange={(open) => !open && dismiss()}>
      <DialogContent className="max-w-sm text-center" data-testid="upgrade-dialog">
        <DialogHeader className="items-center">
          <div className="mb-2 flex size-12 items-center justify-center rounded-full bg-surface-secondary">
            {quota ? <Clock className="size-6" /> : <Sparkles className="size-6" />}
          </div>
          <DialogTitle>{quota ? t("dailyFreeQuotaReached") : t("creditsRequired")}</DialogTitle>
          <DialogDescription>{quota ? t("quotaExceededDesc") : t("creditsRequiredDesc")}</DialogDescription>
        </DialogHeader>
        <div className="mt-4 flex flex-col gap-2">
          <Button asChild className="w-full">
            <Link href="/billing" onClick={dismiss}>
              <CreditCard className="size-4" />
              {t("buyCredits")}
            </Link>
          </Button>
          <Button variant="ghost" className="w-full" onClick={dismiss}>
            {quota ? t("tryAgainTomorrow") : t("useFreeModel")}
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}
