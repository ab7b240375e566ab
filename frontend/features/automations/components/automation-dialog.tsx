"use client";
import { useState } from "react";
import { FolderOpen, LoaderCircle, X } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button } from "@/shared/ui/button";
import { browseDirectory } from "@/features/files";
import { useModels } from "@/shared/api/queries";
import { useSettingsStore } from "@/shared/stores/settings-store";
import { useCreateAutomation, useUpdateAutomation, type Automation, type AutomationBody } from "../api";
import type { ScheduleConfig } from "../schedule";
import { Modal } from "./modal";
import { RunHistoryList } from "./run-history-list";
import { ScheduleEditor, type ScheduleValue } from "./schedule-editor";

const DEFAULT_CRON = "0 8 * * 1";

const fieldClass =
  "w-full rounded-md border border-line bg-surface-primary px-3 py-1.5 text-sm text-fg-primary " +
  "placeholder:text-fg-tertiary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring";

function startSchedule(config: ScheduleConfig | undefined): ScheduleValue {
  return {
    kind: config?.type === "interval" ? "interval" : "cron",
    cron: config?.cron || DEFAULT_CRON,
    hours: config?.hours || 1,
  };
}

export function AutomationDialog({ automation, onClose }: { automation?: Automation; onClose: () => void }) {
  const editing = !!automation;
  const { t } = useTranslation("automations");
  const settings = useSettingsStore.getState();
  const [name, setName] = useState(automation?.name ?? "");
  const [description, setDescription] = useState(automation?.description ?? "");
  const [prompt, setPrompt] = useState(automation?.prompt ?? "");
  const [model, setModel] = useState(editing ? (automation.model ?? "") : (settings.selectedModel ?? ""));
  const [workspace, setWorkspace] = useState(editing ? (automation.workspace ?? "") : (settings.workspaceDirectory ?? ""));
  const [schedule, setSchedule] = useState<ScheduleValue>(() => startSchedule(automation?.schedule_config));
  // An edit keeps the stored schedule exactly (minutes and all) unless the editor changed it.
  const [scheduleTouched, setScheduleTouched] = useState(false);
  const models = useModels();
  const create = useCreateAutomation();
  const update = useUpdateAutomation(automation?.id ?? "");
  const pending = create.isPending || update.isPending;

  const submit = () => {
    let scheduleConfig: ScheduleConfig;
    if (editing && !scheduleTouched) scheduleConfig = automation.schedule_config;
    else if (schedule.kind === "cron") scheduleConfig = { type: "cron", cron: schedule.cron };
    else scheduleConfig = { type: "interval", hours: schedule.hours };
    const body: AutomationBody = {
      name: name.trim(),
      description: description.trim(),
      prompt: prompt.trim(),
      schedule_config: scheduleConfig,
      model: model || null,
      workspace: workspace.trim() || null,
    };
    (editing ? update : create).mutate(body, { onSuccess: () => onClose() });
  };

  const pickFolder = async () => {
    try {
      const chosen = await browseDirectory(t("workspace"));
      if (chosen) setWorkspace(chosen);
    } catch {
      // a failed or cancelled picker leaves the field as it was
    }
  };

  const title = editing ? t("editAutomation") : t("createNew");
  return (
    <Modal onClose={onClose} label={title}>
      <div className="flex items-center justify-between border-b border-line px-5 py-3">
        <h2 className="text-base font-semibold">{title}</h2>
        <button type="button" aria-label={t("cancel")} onClick={onClose} className="rounded p-1 hover:bg-surface-secondary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring">
          <X className="size-4" aria-hidden />
        </button>
      </div>
      <div className="max-h-[70vh] space-y-4 overflow-y-auto px-5 py-4">
        <label className="block space-y-1">
          <span className="text-sm font-medium">{t("name")}</span>
          <input autoFocus className={fieldClass} value={name} placeholder={editing ? undefined : t("namePlaceholder")} onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="block space-y-1">
          <span className="text-sm font-medium">{t("description")}</span>
          <input className={fieldClass} value={description} placeholder={t("descriptionPlaceholder")} onChange={(e) => setDescription(e.target.value)} />
        </label>
        <label className="block space-y-1">
          <span className="text-sm font-medium">{t("prompt")}</span>
          <textarea rows={4} className={fieldClass + " resize-none"} value={prompt} placeholder={editing ? undefined : t("promptPlaceholder")} onChange={(e) => setPrompt(e.target.value)} />
        </label>
        <ScheduleEditor
          value={schedule}
          onChange={(next) => {
            setSchedule(next);
            setScheduleTouched(true);
          }}
        />
        <label className="block space-y-1">
          <span className="text-sm font-medium">{t("model")}</span>
          <select className={fieldClass} value={model} onChange={(e) => setModel(e.target.value)}>
            <option value="">{t("modelAuto")}</option>
            {(models.data ?? []).map((m) => (
              <option key={m.id} value={m.id}>
                {m.name}
                {m.provider_id === "openai-subscription" ? " (Subscription)" : ""}
              </option>
            ))}
          </select>
        </label>
        <div className="space-y-1">
          <span className="text-sm font-medium">{t("workspace")}</span>
          <div className="flex gap-1.5">
            <input aria-label={t("workspace")} className={fieldClass} value={workspace} placeholder={t("workspaceNone")} onChange={(e) => setWorkspace(e.target.value)} />
            <Button type="button" variant="outline" size="icon" aria-label={t("workspace")} onClick={pickFolder}>
              <FolderOpen aria-hidden />
            </Button>
            {workspace && (
              <Button type="button" variant="ghost" size="icon" aria-label={t("cancel")} onClick={() => setWorkspace("")}>
                <X aria-hidden />
              </Button>
            )}
          </div>
        </div>
        {editing && automation.run_count > 0 && (
          <section className="space-y-1">
            <h3 className="text-sm font-medium">{t("history")}</h3>
            <RunHistoryList automationId={automation.id} />
          </section>
        )}
      </div>
      <div className="flex justify-end gap-2 border-t border-line px-5 py-3">
        <Button type="button" variant="outline" onClick={onClose}>
          {t("cancel")}
        </Button>
        <Button type="button" disabled={!name.trim() || !prompt.trim() || pending} onClick={submit}>
          {pending && <LoaderCircle className="animate-spin" aria-hidden />}
          {editing ? t("save") : t("create")}
        </Button>
      </div>
    </Modal>
  );
}
