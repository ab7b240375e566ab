/** The translation look-up the phone's short words need (the page's `t` of namespace common). */
export type Translate = (key: string, options?: Record<string, unknown>) => string;

/** How long ago a task was updated, in the phone list's short words. */
export function formatTaskAge(timestamp: string, t: Translate, now: Date = new Date()): string {
  const then = new Date(timestamp);
  const minutes = Math.floor((now.getTime() - then.getTime()) / 60_000);
  if (minutes < 1) return t("phone.justNow");
  if (minutes < 60) return t("phone.minutesAgo", { count: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return t("phone.hoursAgo", { count: hours });
  const days = Math.floor(hours / 24);
  if (days === 1) return t("phone.yesterday");
  if (days < 7) return t("phone.daysAgo", { count: days });
  return then.toLocaleDateString();
}

/** " · 1 file", " · 3 files", or nothing. */
export function fileCountSuffix(count: number | null | undefined, t: Translate): string {
  if (!count || count <= 0) return "";
  return ` · ${t("phone.files", { count })}`;
}
