"use client";
// Workspace folder and work-mode pickers of the composer.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useQueryClient } from "@tanstack/react-query";
import { toast } from "@/shared/ui/toast";
import { Check, ChevronDown, Folder, Loader2 } from "lucide-react";
import { queryKeys } from "@/shared/api/endpoints";
import { browseDirectory } from "@/features/files";
import { folderLabel } from "@/features/composer/composer-utils";
import { setSessionDirectory } from "@/features/composer/api";
import { useSettingsStore, type WorkMode } from "@/shared/stores/settings-store";
import { DeferredPopover } from "@/shared/ui/deferred-popover";
import { Button } from "@/shared/ui/button";

export function WorkspacePicker({ sessionId, directory, indexing }: { sessionId?: string | null; directory?: string | null; indexing: boolean }) {
  const { t } = useTranslation("chat");
  const queryClient = useQueryClient();
  const stored = useSettingsStore((s) => s.workspaceDirectory);
  const setWorkspaceDirectory = useSettingsStore((s) => s.setWorkspaceDirectory);
  const [open, setOpen] = useState(false);
  const folder = sessionId ? directory : stored;
  const label = folderLabel(folder);

  const update = async (value: string) => {
    await setSessionDirectory(sessionId!, value);
    void queryClient.invalidateQueries({ queryKey: queryKeys.sessions.detail(sessionId!) });
    void queryClient.invalidateQueries({ queryKey: queryKeys.sessions.all });
  };

  const browse = async () => {
    try {
      const chosen = await browseDirectory(t("workspaceSet"));
      if (!chosen) return;
      if (sessionId) await update(chosen);
      else setWorkspaceDirectory(chosen);
      setOpen(false);
    } catch (err) {
      console.error("Failed to browse directory:", err);
      toast.error(t("folderPickerFailed"));
    }
  };

  const clear = async () => {
    try {
      if (sessionId) await update(".");
      else setWorkspaceDirectory(null);
      setOpen(false);
    } catch {
      // the popover stays open
    }
  };

  return (
    <DeferredPopover
      open={open}
      onOpenChange={setOpen}
      content={{ align: "start", className: "w-80" }}
      trigger={
        <Button variant="row" data-testid="workspace-picker" className="flex h-8 max-w-44 items-center gap-1.5 rounded-full px-2.5 text-xs text-fg-secondary hover:bg-surface-tertiary">
          {indexing ? <Loader2 className="size-3.5 animate-spin" /> : <Folder className="size-3.5" />}
          <span className="truncate">{label ?? t("workspaceNone")}</span>
          {indexing && label && <span className="text-fg-tertiary">{t("indexing")}</span>}
        </Button>
      }
    >
      <div className="text-sm font-medium">{t("workspace")}</div>
      <div className="mt-1 break-all text-xs text-fg-secondary">{label ? folder : t("workspaceNone")}</div>
      <div className="mt-3 flex gap-2">
        <Button size="sm" variant="outline" onClick={() => void browse()}>
          {t("workspaceBrowse")}
        </Button>
        {label && (
          <Button size="sm" variant="ghost" onClick={() => void clear()}>
            {t("workspaceClear")}
          </Button>
        )}
      </div>
    </DeferredPopover>
  );
}

const MODES: WorkMode[] = ["plan", "ask", "auto"];
const LABEL: Record<WorkMode, string> = { plan: "modePlan", ask: "modeAsk", auto: "modeAuto" };

export function WorkModePicker() {
  const { t } = useTranslation("chat");
  const workMode = useSettingsStore((s) => s.workMode);
  const setWorkMode = useSettingsStore((s) => s.setWorkMode);
  const [open, setOpen] = useState(false);
  const current: WorkMode = MODES.includes(workMode) ? workMode : "auto";
  return (
    <DeferredPopover
      open={open}
      onOpenChange={setOpen}
      content={{ align: "start", sideOffset: 6, className: "w-72 p-1" }}
      trigger={
        <Button variant="row" data-testid="work-mode" className="flex h-8 items-center gap-1 rounded-full px-2.5 text-xs text-fg-secondary hover:bg-surface-tertiary">
          {t(LABEL[current])}
          <ChevronDown className="size-3" />
        </Button>
      }
    >
      {MODES.map((m) => (
        <Button variant="row"
          key={m}
          onClick={() => {
            setWorkMode(m);
            setOpen(false);
          }}
          className="flex w-full items-start gap-2 rounded-md px-2 py-2 text-left hover:bg-surface-secondary"
        >
          <Check className={"mt-0.5 size-4 shrink-0 " + (m === current ? "opacity-100" : "opacity-0")} />
          <span>
            <span className="block text-sm">{t(LABEL[m])}</span>
            <span className="block text-xs text-fg-tertiary">{t(`modeDesc_${m}`)}</span>
          </span>
        </Button>
      ))}
    </DeferredPopover>
  );
}
