"use client";
// Header row of a full page: a back link to a new chat on narrow windows, the title, and
// optional controls on the right.
import type { ReactNode } from "react";
import Link from "next/link";
import { ArrowLeft } from "lucide-react";
import { useTranslation } from "react-i18next";
import { buttonClassNames } from "@/shared/ui/button";
import { useIsLargeScreen } from "@/shared/use-media-query";

export function PageHeader({ title, children }: { title: string; children?: ReactNode }) {
  const { t } = useTranslation("common");
  const large = useIsLargeScreen();
  return (
    <header className="flex items-center gap-2">
      {!large && (
        <Link href="/c/new" aria-label={t("back")} className={buttonClassNames("ghost", "icon", "size-8")}>
          <ArrowLeft />
        </Link>
      )}
      <h1 className="text-xl font-semibold tracking-tight">{title}</h1>
      {children && <div className="ml-auto flex items-center gap-1">{children}</div>}
    </header>
  );
}
