/** How long ago a task was updated, in the phone list's short words. */
export function formatTaskAge(timestamp: string, now: Date = new Date()): string {
  const then = new Date(timestamp);
  const minutes = Math.floor((now.getTime() - then.getTime()) / 60_000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.floor(hours / 24);
  if (days === 1) return "yesterday";
  if (days < 7) return `${days}d ago`;
  return then.toLocaleDateString();
}

/** " · 1 file", " · 3 files", or nothing. */
export function fileCountSuffix(count: number | null | undefined): string {
  if (!count || count <= 0) return "";
  return ` · ${count} ${count === 1 ? "file" : "files"}`;
}
