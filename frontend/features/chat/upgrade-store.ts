import { create } from "zustand";

export type UpgradeReason = "quota_exceeded" | "credits_required" | null;

interface UpgradeState {
  upgradeReason: UpgradeReason;
  showUpgrade(reason: Exclude<UpgradeReason, null>): void;
  dismissUpgrade(): void;
}

export const useUpgradeStore = create<UpgradeState>()((set) => ({
  upgradeReason: null,
  showUpgrade: (reason) => set({ upgradeReason: reason }),
  dismissUpgrade: () => set({ upgradeReason: null }),
}));
