"use client";
import { useTranslation } from "react-i18next";
import type { Namespace } from "@/shared/i18n";

/** Heading of a page whose content is built out separately. */
export function PageTitle({ ns, k = "title" }: { ns: Namespace; k?: string }) {
  const { t } = useTranslation(ns);
  return (
    <div className="mx-auto w-full max-w-3xl px-6 py-8">
      <h1 className="text-2xl font-semibold tracking-tight">{t(k)}</h1>
    </div>
  );
}
