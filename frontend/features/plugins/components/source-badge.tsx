import { joinClassNames } from "@/shared/utils";
import { sourceBadgeClass } from "@/features/plugins/logic";

export function SourceBadge({ source, label }: { source: string; label: string }) {
  return (
    <span
      className={joinClassNames(
        "inline-flex shrink-0 items-center rounded-full px-1.5 py-0.5 text-[10px] font-medium leading-none",
        sourceBadgeClass(source),
      )}
    >
      {label}
    </span>
  );
}

export function PulseBlocks({ count, height }: { count: number; height: string }) {
  return (
    <div className="space-y-2" aria-busy="true">
      {Array.from({ length: count }, (_, i) => (
        <div key={i} className={joinClassNames("animate-pulse rounded-lg bg-surface-tertiary", height)} />
      ))}
    </div>
  );
}
