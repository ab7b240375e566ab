"use client";
import { useState } from "react";
import Link from "next/link";
import { ArrowLeft, LoaderCircle, Plus, Timer } from "lucide-react";
import { useTranslation } from "react-i18next";
import { useQueryClient } from "@tanstack/react-query";
import { Button } from "@/shared/ui/button";
import { queryKeys } from "@/shared/api/endpoints";
import { joinClassNames } from "@/shared/utils";
import { useAutomations, useDeleteAutomation, type Automation } from "../api";
import { AutomationCard } from "./automation-card";
import { AutomationDialog } from "./automation-dialog";
import { Modal } from "./modal";
import { TemplateGrid } from "./template-grid";

type Tab = "active" | "all" | "templates";

export function AutomationsPage() {
  const { t } = useTranslation("automations");
  const [tab, setTab] = useState<Tab>("active");
  const [creating, setCreating] = useState(false);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<{ id: string; name: string } | null>(null);
  const list = useAutomations();
  const remove = useDeleteAutomation();
  const client = useQueryClient();

  const shown = (list.data ?? []).filter((a) => tab === "all" || a.enabled);
  // The dialog starts from the automation as cached when it opens.
  const editing = editingId ? client.getQueryData<Automation[]>(queryKeys.automations.all)?.find((a) => a.id === editingId) : undefined;

  return (
    <div className="mx-auto w-full max-w-3xl px-6 py-8">
      <div className="mb-6 flex items-center gap-2">
        <Link href="/c/new" aria-label={t("common:back")} className="rounded p-1 hover:bg-surface-secondary lg:hidden focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring">
          <ArrowLeft className="size-4" aria-hidden />
        </Link>
        <Timer className="size-5" aria-hidden />
        <h1 className="text-2xl font-semibold tracking-tight">{t("title")}</h1>
        <Button size="sm" className="ml-auto" onClick={() => setCreating(true)}>
          <Plus aria-hidden />
          {t("createNew")}
        </Button>
      </div>

      <div role="tablist" className="mb-4 flex gap-4 border-b border-line">
        {(["active", "all", "templates"] as Tab[]).map((key) => (
          <button
            key={key}
            role="tab"
            type="button"
            aria-selected={tab === key}
            onClick={() => setTab(key)}
            className={joinClassNames(
              "-mb-px border-b-2 px-1 pb-2 text-sm focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring",
              tab === key ? "border-fg-primary font-medium text-fg-primary" : "border-transparent text-fg-secondary",
            )}
          >
            {t(key)}
          </button>
        ))}
      </div>

      {tab === "templates" ? (
        <TemplateGrid onCreated={() => setTab("active")} />
      ) : list.isLoading ? (
        <div className="flex justify-center py-10">
          <LoaderCircle className="size-5 animate-spin text-fg-tertiary" aria-hidden />
        </div>
      ) : shown.length === 0 ? (
        <p className="py-10 text-center text-sm text-fg-secondary">{t("noAutomations")}</p>
      ) : (
        <div className="space-y-3">
          {shown.map((a) => (
            <AutomationCard
              key={a.id}
              automation={a}
              onEdit={() => setEditingId(a.id)}
              onDelete={() => setConfirming({ id: a.id, name: a.name })}
              deleting={remove.isPending && remove.variables === a.id}
            />
          ))}
        </div>
      )}

      {creating && <AutomationDialog onClose={() => setCreating(false)} />}
      {editingId && editing && <AutomationDialog key={editingId} automation={editing} onClose={() => setEditingId(null)} />}
      {confirming && (
        <Modal onClose={() => setConfirming(null)} label={t("confirmDelete")}>
          <div className="space-y-2 px-5 py-4">
            <h2 className="text-base font-semibold">{t("confirmDelete")}</h2>
            <p className="truncate text-sm text-fg-secondary">{confirming.name}</p>
          </div>
          <div className="flex justify-end gap-2 border-t border-line px-5 py-3">
            <Button variant="outline" onClick={() => setConfirming(null)}>
              {t("cancel")}
            </Button>
            <Button variant="destructive" disabled={remove.isPending} onClick={() => remove.mutate(confirming.id, { onSuccess: () => setConfirming(null) })}>
              {remove.isPending && <LoaderCircle className="animate-spin" aria-hidden />}
              {t("delete")}
            </Button>
          </div>
        </Modal>
      )}
    </div>
  );
}
