"use client";
// The usage page: what the conversations of the last 7, 30 or 90 days consumed.
import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useQuery } from "@tanstack/react-query";
import * as m from "motion/react-m";
import { Zap } from "lucide-react";
import { queryKeys } from "@/shared/api/endpoints";
import { Skeleton } from "@/shared/ui/primitives";
import { PageHeader } from "@/shared/ui/page-header";
import { useBalance } from "@/features/account";
import { readUsage } from "@/features/usage/api";
import { quotaOf } from "@/features/usage/format";
import { Pill } from "@/features/usage/components/usage-cards";
import { Sections } from "@/features/usage/components/usage-sections";
import { MotionRoot } from "@/shared/ui/motion-root";

const RANGES = [7, 30, 90] as const;

function Loading() {
  return (
    <m.div initial={{ opacity: 0 }} animate={{ opacity: 1 }} transition={{ duration: 0.3, delay: 0.15 }} className="space-y-4 py-6">
      <div className="grid grid-cols-2 gap-3 lg:grid-cols-3">
        {Array.from({ length: 6 }, (_, i) => (
          <Skeleton key={i} className="h-24" />
        ))}
      </div>
      <Skeleton className="h-6" />
      <Skeleton className="h-48" />
      <Skeleton className="h-40" />
    </m.div>
  );
}

function UsagePageBody() {
  const { t } = useTranslation("usage");
  const [days, setDays] = useState<(typeof RANGES)[number]>(30);
  const usage = useQuery({
    queryKey: queryKeys.usage(days),
    queryFn: () => readUsage(days),
    staleTime: 60_000,
  });
  const balance = useBalance();
  const quota = balance.data ? quotaOf(balance.data.daily_free_tokens_used, balance.data.daily_free_token_limit) : null;

  let body: ReactNode;
  if (usage.isPending) body = <Loading />;
  else if (usage.isError) body = <p className="py-16 text-center text-sm text-destructive">{t("failedLoad")}</p>;
  else if (usage.data.total_messages === 0)
    body = (
      <div className="flex flex-col items-center gap-3 py-16 text-center text-sm text-fg-secondary" data-testid="usage-empty">
        <Zap className="size-6" />
        {t("noUsageData")}
      </div>
    );
  else body = <Sections data={usage.data} quota={quota} />;

  return (
    <div className="h-full overflow-y-auto" data-testid="usage-page">
      <div className="mx-auto w-full max-w-[48rem] px-4 py-8">
        <PageHeader title={t("title")}>
          {RANGES.map((d) => (
            <Pill key={d} chosen={days === d} onClick={() => setDays(d)} testId={`range-${d}`}>
              {d}d
            </Pill>
          ))}
        </PageHeader>
        {body}
      </div>
    </div>
  );
}

export function UsagePage() {
  return (
    <MotionRoot>
      <UsagePageBody />
    </MotionRoot>
  );
}
