"use client";
// Cards through which a running generation asks the user: permission, question(s), plan acceptance.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import * as m from "motion/react-m";
import { Clock, Send, ShieldAlert } from "lucide-react";
import { PERMISSION_TIMEOUT_MS } from "@/shared/api/endpoints";
import type { PendingPermission, PendingQuestion } from "@/features/chat";
import { useSettingsStore } from "@/shared/stores/settings-store";
import {
  OTHER,
  answerValue,
  formatCountdown,
  isAnswered,
  permissionDetails,
  permissionKind,
  questionOptions,
  selectedPreview,
  type QuestionAnswer,
} from "@/features/conversation/prompt-utils";
import { joinClassNames as cn } from "@/shared/utils";
import { Button } from "@/shared/ui/button";
import { Switch } from "@/shared/ui/switch";
import { MarkdownText } from "@/features/conversation/components/markdown";

const frame = "mx-auto mb-3 w-full max-w-3xl px-4";

export function PermissionCard({
  permission,
  input,
  onRespond,
}: {
  permission: PendingPermission;
  /** the input of the tool call the request is about, when it is on show */
  input?: unknown;
  onRespond(allowed: boolean): Promise<void>;
}) {
  const { t } = useTranslation("chat");
  const name = permission.tool || permission.permission || "";
  const label = name || t("permissionThisAction");
  const kind = permissionKind(name);
  const details = permissionDetails(input, permission.message, permission.patterns);
  const [left, setLeft] = useState(PERMISSION_TIMEOUT_MS);
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState(false);
  const savePermissionRule = useSettingsStore((s) => s.savePermissionRule);
  const card = useRef<HTMLDivElement>(null);
  const titleId = `permission-title-${permission.callId}`;
  const bodyId = `permission-body-${permission.callId}`;

  useEffect(() => {
    setBusy(false);
    const start = Date.now();
    setLeft(PERMISSION_TIMEOUT_MS);
    const id = setInterval(() => setLeft(Math.max(0, PERMISSION_TIMEOUT_MS - (Date.now() - start))), 1000);
    return () => clearInterval(id);
  }, [permission.callId]);

  // The request needs an answer: keyboard focus moves to it, which also has it announced.
  useEffect(() => {
    card.current?.focus({ preventScroll: false });
  }, [permission.callId]);

  useEffect(() => {
    if (typeof Notification === "undefined") return;
    if (Notification.permission === "default") void Promise.resolve(Notification.requestPermission()).catch(() => {});
    if (document.hidden && Notification.permission === "granted") {
      try {
        new Notification(t("permissionNotifyTitle"), {
          body: t("permissionNotifyBody", { name: label }),
          tag: "velmora-permission",
        });
      } catch {
        // notifications are a courtesy
      }
    }
  }, [permission.callId, label, t]);

  const answer = async (allowed: boolean) => {
    if (busy) return;
    setBusy(true);
    if (remember && name) savePermissionRule(name, allowed);
    try {
      await onRespond(allowed);
    } finally {
      setBusy(false);
    }
  };

  const code = "mt-1 max-h-40 overflow-auto whitespace-pre-wrap break-all rounded-md bg-surface-secondary p-2 font-mono text-xs";
  return (
    <m.div initial={{ opacity: 0, y: 12 }} animate={{ opacity: 1, y: 0 }} className={frame}>
      <div
        ref={card}
        tabIndex={-1}
        role="alertdialog"
        aria-modal="false"
        aria-labelledby={titleId}
        aria-describedby={bodyId}
        data-testid="permission-card"
        className="rounded-xl border border-warning bg-warning/8 p-4 text-sm focus-visible:outline-2 focus-visible:outline-ring"
      >
        {left > 0 ? (
          <>
            <div className="flex items-center gap-2">
              <ShieldAlert className="size-4 text-warning" aria-hidden />
              <span id={titleId} className="font-semibold">
                {t("permissionRequired")}
              </span>
              <span className={cn("ml-auto flex items-center gap-1 text-xs", left <= 60000 ? "text-destructive" : "text-fg-secondary")}>
                <Clock className="size-3" aria-hidden />
                {formatCountdown(left)}
              </span>
            </div>
            <div id={bodyId}>
              <p className="mt-2">{t("permissionWants", { name: label })}</p>
              {details.command && (
                <div className="mt-2" data-testid="permission-command">
                  <div className="text-xs font-medium text-fg-secondary">{t("permissionCommand")}</div>
                  <pre className={code}>{details.command}</pre>
                </div>
              )}
              {details.url && (
                <div className="mt-2" data-testid="permission-url">
                  <div className="text-xs font-medium text-fg-secondary">{t("permissionAddress")}</div>
                  <div className={code}>{details.url}</div>
                </div>
              )}
              {details.paths.length > 0 && (
                <div className="mt-2" data-testid="permission-paths">
                  <div className="text-xs font-medium text-fg-secondary">{t("permissionPaths")}</div>
                  <div className={code}>
                    {details.paths.map((p) => (
                      <div key={p}>{p}</div>
                    ))}
                  </div>
                </div>
              )}
              {details.message && (
                <div className="mt-2" data-testid="permission-message">
                  <div className="text-xs font-medium text-fg-secondary">{t("details")}</div>
                  <div className={code}>{details.message}</div>
                </div>
              )}
              <p className="mt-2 text-fg-secondary">{t("permissionWillDo", { action: t(`permAction_${kind}`) })}</p>
              <p className="text-fg-secondary">{t("permissionImpact", { impact: t(`permImpact_${kind}`) })}</p>
              <p className="text-fg-secondary">{t("permissionTip", { tip: t(`permTip_${kind}`) })}</p>
            </div>
            <label className="mt-3 flex items-center gap-2 text-xs">
              <Switch checked={remember} onCheckedChange={setRemember} />
              {t("permissionRemember", { name: label })}
            </label>
            <div className="mt-3 flex gap-2">
              <Button variant="outline" className="flex-1" disabled={busy} onClick={() => void answer(false)}>
                {t("deny")}
              </Button>
              <Button className="flex-1" disabled={busy} onClick={() => void answer(true)}>
                {t("allow")}
              </Button>
            </div>
          </>
        ) : (
          <p>{t("permissionTimedOut")}</p>
        )}
      </div>
    </m.div>
  );
}

export function QuestionCard({ question, onRespond }: { question: PendingQuestion; onRespond(a: string): Promise<void> }) {
  const { t } = useTranslation("chat");
  const args = (question.arguments ?? {}) as Record<string, unknown>;
  const text = typeof args.question === "string" ? args.question : "";
  const options = questionOptions(args.options);
  const [free, setFree] = useState("");
  const send = (v: string) => void onRespond(v);
  return (
    <div className={frame}>
      <div data-testid="question-card" className="rounded-xl border border-line bg-surface-secondary p-4 text-sm">
        <div className="font-semibold">{t("agentAsking")}</div>
        <div className="mt-1">{text ? <MarkdownText text={text} /> : t("agentQuestion")}</div>
        <div className="mt-3 flex flex-col gap-1.5">
          {options.map((o) => (
            <Button variant="row" key={o.label} onClick={() => send(o.label)} className="w-full rounded-lg border border-line px-3 py-2 text-left hover:bg-surface-tertiary">
              <div>{o.label}</div>
              {o.description && <div className="text-xs text-fg-tertiary">{o.description}</div>}
            </Button>
          ))}
        </div>
        <form
          className="mt-3 flex gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            if (!free.trim()) return;
            send(free);
            setFree("");
          }}
        >
          <input
            value={free}
            onChange={(e) => setFree(e.target.value)}
            placeholder={t("typeAnswer")}
            className="h-9 flex-1 rounded-md border border-line bg-transparent px-3 outline-none"
          />
          <Button type="submit" disabled={!free.trim()}>
            <Send className="size-4" />
            {t("submit")}
          </Button>
        </form>
      </div>
    </div>
  );
}

interface MultiQuestion {
  question: string;
  header?: string;
  options?: { label: string; description?: string; preview?: string }[];
  multiSelect?: boolean;
}

export function MultiQuestionCard({ questions, onRespond }: { questions: MultiQuestion[]; onRespond(a: Record<string, string>): Promise<void> }) {
  const { t } = useTranslation("chat");
  const [tab, setTab] = useState(0);
  const [answers, setAnswers] = useState<Record<string, QuestionAnswer>>({});
  const otherField = useRef<HTMLInputElement>(null);
  const q = questions[tab];
  const a = answers[q.question] ?? { chosen: [], other: "" };
  const set = (next: QuestionAnswer) => setAnswers((s) => ({ ...s, [q.question]: next }));
  const cancel = () => void onRespond({ __cancelled__: "true" });

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") cancel();
      else if (e.key === "ArrowLeft" && !(e.target instanceof HTMLInputElement && e.target.type === "text")) setTab((i) => Math.max(0, i - 1));
      else if (e.key === "ArrowRight" && !(e.target instanceof HTMLInputElement && e.target.type === "text")) setTab((i) => Math.min(questions.length - 1, i + 1));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [questions.length]);

  const toggle = (label: string) => {
    if (!q.multiSelect) {
      set({ ...a, chosen: [label] });
    } else {
      set({ ...a, chosen: a.chosen.includes(label) ? a.chosen.filter((c) => c !== label) : [...a.chosen, label] });
    }
    if (label === OTHER) requestAnimationFrame(() => otherField.current?.focus());
  };
  const hasPreview = (q.options ?? []).some((o) => o.preview);
  const preview = selectedPreview(q.options ?? [], a.chosen);
  const allAnswered = questions.every((x) => isAnswered(answers[x.question], !!x.multiSelect));

  return (
    <div className={frame}>
      <div data-testid="multi-question-card" className="rounded-xl border border-line bg-surface-secondary p-4 text-sm">
        <div className="flex items-center gap-1 border-b border-line pb-2">
          {questions.map((x, i) => (
            <Button variant="row" key={x.question} onClick={() => setTab(i)} className={cn("flex items-center gap-1 rounded-md px-2 py-1 text-xs", i === tab && "bg-surface-tertiary")}>
              {x.header ?? `Q${i + 1}`}
              {isAnswered(answers[x.question], !!x.multiSelect) && <span className="size-1.5 rounded-full bg-success" />}
            </Button>
          ))}
          <Button variant="row" aria-label={t("close")} onClick={cancel} className="ml-auto px-2 text-lg leading-none">
            ×
          </Button>
        </div>
        <div className={cn("mt-3 gap-3", hasPreview && "grid grid-cols-2")}>
          <div>
            <MarkdownText text={q.question} />
            <div className="mt-2 flex flex-col gap-1">
              {[...(q.options ?? []), { label: OTHER, description: undefined }].map((o) => (
                <label key={o.label} className="flex cursor-pointer items-start gap-2 rounded-md px-2 py-1.5 hover:bg-surface-tertiary">
                  <input
                    type={q.multiSelect ? "checkbox" : "radio"}
                    name={"q-" + q.question}
                    checked={a.chosen.includes(o.label)}
                    onChange={() => toggle(o.label)}
                    className="mt-1"
                  />
                  <span>
                    <span className="block">{o.label === OTHER ? t("questionOther") : o.label}</span>
                    {o.description && <span className="block text-xs text-fg-tertiary">{o.description}</span>}
                  </span>
                </label>
              ))}
              {a.chosen.includes(OTHER) && (
                <input
                  ref={otherField}
                  type="text"
                  value={a.other}
                  onChange={(e) => set({ ...a, other: e.target.value })}
                  placeholder={t("questionOtherPlaceholder")}
                  className="h-9 rounded-md border border-line bg-transparent px-3 outline-none"
                />
              )}
            </div>
          </div>
          {hasPreview && (
            <div className="max-h-64 overflow-y-auto rounded-md bg-surface-primary p-2 font-mono text-xs">
              {preview ? <MarkdownText text={preview} /> : t("questionPreviewPlaceholder")}
            </div>
          )}
        </div>
        <div className="mt-3 flex items-center">
          <span className="text-xs text-fg-tertiary">{t("questionEscCancel")}</span>
          <Button
            className="ml-auto"
            disabled={!allAnswered}
            onClick={() => {
              const out: Record<string, string> = {};
              for (const x of questions) out[x.question] = answerValue(answers[x.question], !!x.multiSelect);
              void onRespond(out);
            }}
          >
            {t("questionSubmitAll")}
          </Button>
        </div>
      </div>
    </div>
  );
}

export function PlanReviewActions({ onRespond }: { onRespond(action: string, options?: { mode?: string; feedback?: string }): Promise<void> }) {
  const { t } = useTranslation("chat");
  const card = useRef<HTMLDivElement>(null);
  const feedbackField = useRef<HTMLInputElement>(null);
  const [feedback, setFeedback] = useState("");
  const choices: [string, string, () => void][] = [
    ["1", t("planOptionAutoAccept"), () => void onRespond("accept", { mode: "auto" })],
    ["2", t("planOptionManualApprove"), () => void onRespond("accept", { mode: "ask" })],
    ["3", t("planOptionKeepPlanning"), () => void onRespond("stop")],
  ];
  const choicesRef = useRef(choices);
  choicesRef.current = choices;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as Node | null;
      if (!(target === document.body || (target && card.current?.contains(target)))) return;
      if (e.key === "Escape") {
        e.preventDefault();
        choicesRef.current[2][2]();
        return;
      }
      if (target === feedbackField.current) return;
      const c = choicesRef.current.find(([k]) => k === e.key);
      if (!c) return;
      e.preventDefault();
      c[2]();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div className={frame} ref={card}>
      <div data-testid="plan-review-actions" className="rounded-xl border border-line bg-surface-secondary p-4 text-sm">
        <div className="font-semibold">{t("planAcceptPrompt")}</div>
        <div className="text-xs text-fg-tertiary">{t("planSelectText")}</div>
        <div className="mt-3 flex flex-col gap-1.5">
          {choices.map(([k, label, run], i) => (
            <Button variant="row"
              key={k}
              onClick={run}
              className={cn(
                "flex items-center gap-2 rounded-lg border px-3 py-2 text-left",
                i === 0 ? "border-fg-primary bg-surface-primary" : "border-line hover:bg-surface-tertiary",
              )}
            >
              <span className="font-mono text-xs text-fg-tertiary">{k}</span>
              {label}
            </Button>
          ))}
        </div>
        <input
          ref={feedbackField}
          value={feedback}
          onChange={(e) => setFeedback(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter" || !feedback.trim()) return;
            void onRespond("revise", { feedback: feedback.trim() });
            setFeedback("");
          }}
          placeholder={t("planFeedbackPlaceholder")}
          className="mt-3 h-9 w-full rounded-md border border-line bg-transparent px-3 outline-none"
        />
        <div className="mt-2 text-xs text-fg-tertiary">{t("planEscToCancel")}</div>
      </div>
    </div>
  );
}
