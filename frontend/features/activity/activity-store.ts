import { create } from "zustand";
import { closeOtherPanels, registerPanel } from "@/shared/stores/panels";

interface ActivityState {
  isOpen: boolean;
  activeData: unknown;
  openForMessage(data: unknown): void;
  toggleForMessage(data: unknown): void;
  close(): void;
}

export const useActivityStore = create<ActivityState>()((set, get) => ({
  isOpen: false,
  activeData: null,
  openForMessage: (data) => {
    closeOtherPanels("activity");
    set({ isOpen: true, activeData: data });
  },
  toggleForMessage: (data) => {
    if (get().isOpen) set({ isOpen: false });
    else get().openForMessage(data);
  },
  close: () => set({ isOpen: false }),
}));

registerPanel("activity", () => useActivityStore.getState().close());

interface DurationBlock {
  thinkingDuration?: number;
  toolParts?: { state?: { time_start?: string | null; time_end?: string | null } }[];
}

/** Seconds a reply block took: its own thinking time, else the span of its tool calls. */
export function computeDuration(block: DurationBlock): number | null {
  if (block.thinkingDuration && block.thinkingDuration > 0) return block.thinkingDuration;
  const times: number[] = [];
  for (const part of block.toolParts ?? []) {
    for (const t of [part.state?.time_start, part.state?.time_end]) {
      if (!t) continue;
      const ms = Date.parse(t);
      if (!Number.isNaN(ms)) times.push(ms);
    }
  }
  if (times.length < 2) return null;
  return Math.round((Math.max(...times) - Math.min(...times)) / 1000);
}
