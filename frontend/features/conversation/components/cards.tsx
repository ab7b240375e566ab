"use client";
// Artifact and plan cards, and the sources button of a reply.
import { useTranslation } from "react-i18next";
import { useState } from "react";
import {
  ChevronDown,
  ClipboardList,
  Code,
  Download,
  FileSpreadsheet,
  FileText,
  GitBranch,
  Globe,
  Image as ImageIcon,
  LayoutDashboard,
  Loader2,
  Presentation,
} from "lucide-react";
import { useArtifactStore } from "@/features/artifacts";
import { usePlanReviewStore } from "@/features/plan-review";
import { artifactExtension, artifactKindLabel, safeFileBase } from "@/features/conversation/reply-utils";
import { exportArtifactPdf } from "@/features/conversation/api";
import type { SourceRecord, ToolPartData } from "@/shared/message-parts";
import { saveBlob } from "@/shared/download";
import { Popover, PopoverContent, PopoverTrigger } from "@/shared/ui/popover";
import { Button } from "@/shared/ui/button";

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" ? (v as Record<string, unknown>) : {});
const pick = (a: Record<string, unknown>, b: Record<string, unknown>, key: string) => {
  const v = a[key] ?? b[key];
  return typeof v === "string" && v ? v : undefined;
};

const KIND_ICONS: Record<string, typeof Code> = {
  react: LayoutDashboard,
  html: Globe,
  svg: ImageIcon,
  markdown: FileText,
  mermaid: GitBranch,
  docx: FileText,
  xlsx: FileSpreadsheet,
  pdf: FileText,
  pptx: Presentation,
  csv: FileSpreadsheet,
};

export function ArtifactCard({ part }: { part: ToolPartData }) {
  const { t } = useTranslation("chat");
  const openArtifact = useArtifactStore((s) => s.openArtifact);
  const [exporting, setExporting] = useState(false);
  const input = obj(part.state.input);
  const meta = obj(part.state.metadata);
  const command = pick(input, meta, "command") ?? "create";
  const kind = pick(input, meta, "type") ?? "code";
  const title = pick(input, meta, "title") ?? (part.state.title || t("untitled"));
  const content = pick(input, meta, "content") ?? "";
  const language = pick(input, meta, "language");
  const identifier = pick(input, meta, "identifier");
  const running = part.state.status === "running" || part.state.status === "pending";
  const label = artifactKindLabel(kind, language, t);
  const Icon = KIND_ICONS[kind] ?? Code;
  const suffix = command === "update" ? t("artifactEdited") : command === "rewrite" ? t("artifactRewritten") : "";

  const download = async () => {
    const base = safeFileBase(title);
    const plain = (ext: string) => saveBlob(new Blob([content], { type: "text/plain;charset=utf-8" }), `${base}.${ext}`);
    if (kind !== "markdown") return plain(artifactExtension(kind, language));
    if (exporting) return;
    setExporting(true);
    try {
      const blob = await exportArtifactPdf(content, title);
      saveBlob(blob, `${base}.pdf`);
    } catch {
      plain("md");
    } finally {
      setExporting(false);
    }
  };

  const open = () => content && openArtifact({ id: part.call_id, type: kind, title, content, language, identifier });
  // Two sibling buttons, not one inside the other, so both are reachable and announced.
  return (
    <div
      data-testid="artifact-card"
      onClick={open}
      className="my-2 flex w-full cursor-pointer items-center gap-3 rounded-xl border border-line bg-surface-secondary p-3 text-left hover:bg-surface-tertiary"
    >
      <button
        type="button"
        data-testid="artifact-card-open"
        onClick={(e) => {
          e.stopPropagation();
          open();
        }}
        className="flex min-w-0 flex-1 items-center gap-3 rounded-lg text-left focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
      >
        <span className="flex size-9 shrink-0 items-center justify-center rounded-lg bg-surface-primary">
          {running ? <Loader2 className="size-4 animate-spin" /> : <Icon className="size-4 text-brand" />}
        </span>
        <span className="min-w-0 flex-1">
          <span className={"block truncate text-sm font-medium " + (running ? "shimmer-text" : "")}>{title}</span>
          <span className="block text-xs text-fg-tertiary" data-testid="artifact-card-kind">
            {label}
            {suffix}
          </span>
        </span>
      </button>
      {!running && content && (
        <button
          type="button"
          onClick={(e) => {
            e.stopPropagation();
            void download();
          }}
          className="flex shrink-0 items-center gap-1 rounded-md px-2 py-1 text-xs hover:bg-surface-primary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
        >
          {exporting ? <Loader2 className="size-3 animate-spin" /> : <Download className="size-3" />}
          {exporting ? t("exporting") : t("download")}
        </button>
      )}
    </div>
  );
}

export function PlanCard({ part }: { part: ToolPartData }) {
  const openReview = usePlanReviewStore((s) => s.openReview);
  const input = obj(part.state.input);
  const meta = obj(part.state.metadata);
  const title = pick(meta, input, "title") ?? (part.state.title || "Plan");
  const plan = pick(meta, input, "plan") ?? "";
  const planPath = typeof meta.plan_path === "string" ? meta.plan_path : "";
  const files = (Array.isArray(meta.files_to_modify) ? meta.files_to_modify : Array.isArray(input.files_to_modify) ? input.files_to_modify : []) as string[];
  const running = part.state.status === "running" || part.state.status === "pending";
  const sub = planPath ? planPath.replace(/\\/g, "/").split("/").slice(-2).join("/") : "";
  return (
    <Button variant="row"
      disabled={running}
      data-testid="plan-card"
      onClick={() => plan && openReview({ callId: part.call_id, title, plan, filesToModify: files })}
      className="my-2 flex w-full items-center gap-3 rounded-xl border border-line bg-surface-secondary p-3 text-left hover:bg-surface-tertiary disabled:opacity-70"
    >
      {running ? <Loader2 className="size-4 animate-spin" /> : <ClipboardList className="size-4" />}
      <div className="min-w-0">
        <div className={"truncate text-sm font-medium " + (running ? "shimmer-text" : "")}>{title}</div>
        {sub && <div className="font-mono text-xs text-fg-tertiary">{sub}</div>}
      </div>
    </Button>
  );
}

export function SourcesButton({ sources }: { sources: SourceRecord[] }) {
  const { t } = useTranslation("chat");
  const [open, setOpen] = useState(false);
  const icon = sources.find((s) => s.favicon)?.favicon;
  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button variant="row" data-testid="sources-button" className="mt-2 inline-flex items-center gap-1.5 rounded-full border border-line px-2.5 py-1 text-xs hover:bg-surface-secondary">
          {icon && <img src={icon} alt="" width={14} height={14} />}
          {t("sources")}
          <span className="rounded-full bg-surface-tertiary px-1.5 text-[10px]">{sources.length}</span>
          <ChevronDown className={"size-3 transition-transform " + (open ? "rotate-180" : "")} />
        </Button>
      </PopoverTrigger>
      <PopoverContent side="top" align="start" sideOffset={8} collisionPadding={16} className="max-h-[300px] w-80 overflow-y-auto p-1">
        {sources.map((s) => (
          <a key={s.url} href={s.url} target="_blank" rel="noopener noreferrer" className="flex items-center gap-2 rounded-md px-2 py-1.5 hover:bg-surface-secondary">
            {s.favicon && <img src={s.favicon} alt="" width={16} height={16} />}
            <span className="min-w-0">
              <span className="block truncate text-sm">{s.title}</span>
              <span className="block truncate text-xs text-fg-tertiary">{s.domain}</span>
            </span>
          </a>
        ))}
      </PopoverContent>
    </Popover>
  );
}
