"use client";
import { useTranslation } from "react-i18next";
import type { Namespace } from "@/shared/i18n";

/** Heading of a page whose content is not built yet, with a line that says so. */
export function PageTitle({ ns, k = "title" }: { ns: Namespace; k?: string }) {
  const { t } = useTranslation(ns);
  const { t: common } = useTranslation("common");
  return (
    <div className="mx-auto w-full max-w-3xl px-6 py-8" data-testid="page-not-built">
      <h1 className="text-2xl font-semibold tracking-tight">{t(k)}</h1>
      <p className="mt-2 text-sm text-fg-secondary">{common("pageNotBuilt")}</p>
    </div>
  );
}
