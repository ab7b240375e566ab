"use client";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { joinClassNames } from "@/shared/utils";
import { PRESET_DAYS, buildScheduleCron, describeCron, parseScheduleCron, presetMarked, type Preset } from "../schedule";

export type ScheduleKind = "cron" | "interval";

export interface ScheduleValue {
  kind: ScheduleKind;
  cron: string;
  hours: number;
}

const HOURS = Array.from({ length: 24 }, (_, i) => i);
const MINUTES = Array.from({ length: 12 }, (_, i) => i * 5);
const DAY_ORDER: [number, string][] = [
  [1, "mon"],
  [2, "tue"],
  [3, "wed"],
  [4, "thu"],
  [5, "fri"],
  [6, "sat"],
  [0, "sun"],
];
const pad = (n: number) => String(n).padStart(2, "0");

const toggleClass = (on: boolean) =>
  joinClassNames(
    "rounded-md border px-2 py-1 text-xs transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring",
    on
      ? "border-brand bg-brand text-on-brand"
      : "border-line text-fg-secondary hover:bg-surface-secondary",
  );

const selectClass =
  "h-8 rounded-md border border-line bg-surface-primary px-2 text-sm text-fg-primary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring";

export function ScheduleEditor({ value, onChange }: { value: ScheduleValue; onChange: (next: ScheduleValue) => void }) {
  const { t } = useTranslation("automations");
  const [rawShown, setRawShown] = useState(false);
  const parsed = parseScheduleCron(value.cron);
  const write = (hour: number, minute: number, days: number[]) =>
    onChange({ ...value, cron: buildScheduleCron(hour, minute, days) });

  return (
    <fieldset className="space-y-2">
      <legend className="mb-1 text-sm font-medium">{t("schedule")}</legend>
      <div className="flex gap-2">
        {(["cron", "interval"] as const).map((kind) => (
          <button
            key={kind}
            type="button"
            aria-pressed={value.kind === kind}
            onClick={() => onChange({ ...value, kind })}
            className={joinClassNames(
              "rounded-md border px-3 py-1 text-sm focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring",
              value.kind === kind
                ? "border-brand text-fg-primary"
                : "border-line text-fg-secondary",
            )}
          >
            {kind === "cron" ? t("triggerSchedule") : t("interval")}
          </button>
        ))}
      </div>

      {value.kind === "cron" ? (
        <div className="space-y-2">
          <div className="flex items-center gap-1">
            <select aria-label={t("hourLabel")} className={selectClass} value={parsed.hour} onChange={(e) => write(Number(e.target.value), parsed.minute, parsed.days)}>
              {HOURS.map((h) => (
                <option key={h} value={h}>
                  {pad(h)}
                </option>
              ))}
            </select>
            <span>:</span>
            <select aria-label={t("minuteLabel")} className={selectClass} value={MINUTES.includes(parsed.minute) ? parsed.minute : ""} onChange={(e) => write(parsed.hour, Number(e.target.value), parsed.days)}>
              {!MINUTES.includes(parsed.minute) && <option value="" disabled>{pad(parsed.minute)}</option>}
              {MINUTES.map((m) => (
                <option key={m} value={m}>
                  {pad(m)}
                </option>
              ))}
            </select>
          </div>
          <div className="flex flex-wrap gap-1.5">
            {(["everyday", "weekdays", "weekends"] as Preset[]).map((preset) => (
              <button key={preset} type="button" aria-pressed={presetMarked(preset, parsed.days)} className={toggleClass(presetMarked(preset, parsed.days))} onClick={() => write(parsed.hour, parsed.minute, PRESET_DAYS[preset])}>
                {t(`days.${preset}`)}
              </button>
            ))}
          </div>
          <div className="flex flex-wrap gap-1.5">
            {DAY_ORDER.map(([day, key]) => {
              const on = parsed.days.includes(day);
              return (
                <button
                  key={day}
                  type="button"
                  aria-pressed={on}
                  className={toggleClass(on)}
                  onClick={() => write(parsed.hour, parsed.minute, on ? parsed.days.filter((d) => d !== day) : [...parsed.days, day])}
                >
                  {t(`days.${key}`)}
                </button>
              );
            })}
          </div>
          <div className="flex items-center justify-between text-xs text-fg-secondary">
            <span data-testid="cron-summary">{describeCron(value.cron, t)}</span>
            <button type="button" className="rounded px-1.5 font-mono hover:bg-surface-secondary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring" aria-label={t("cronLabel")} aria-expanded={rawShown} onClick={() => setRawShown(!rawShown)}>
              {rawShown ? "\u2014" : "cron"}
            </button>
          </div>
          {rawShown && (
            <input
              aria-label={t("cronLabel")}
              className="h-8 w-full rounded-md border border-line bg-surface-primary px-2 font-mono text-sm focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
              placeholder="0 8 * * 1"
              value={value.cron}
              onChange={(e) => onChange({ ...value, cron: e.target.value })}
            />
          )}
        </div>
      ) : (
        <div className="flex items-center gap-2 text-sm">
          <span>{t("every")}</span>
          <input
            type="number"
            min={1}
            max={168}
            aria-label={t("hours")}
            className="h-8 w-20 rounded-md border border-line bg-surface-primary px-2 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
            value={value.hours}
            onChange={(e) => {
              const n = Number(e.target.value);
              onChange({ ...value, hours: !n || Number.isNaN(n) ? 1 : n });
            }}
          />
          <span>{t("hours")}</span>
        </div>
      )}
    </fieldset>
  );
}
