import { create } from "zustand";
import { closeOtherPanels, registerPanel } from "@/shared/stores/panels";

export interface PlanReview {
  callId: string;
  title: string;
  plan: string;
  filesToModify: string[];
}

/** Half the window, and at least 480 px. */
export function planPanelWidth(windowWidth: number): number {
  return Math.max(480, Math.floor(windowWidth / 2));
}

const windowWidth = () => (typeof window === "undefined" ? 1280 : window.innerWidth);

interface PlanReviewState {
  isOpen: boolean;
  planData: PlanReview | null;
  panelWidth: number;
  openReview(plan: PlanReview): void;
  close(): void;
  updateWidth(): void;
}

export const usePlanReviewStore = create<PlanReviewState>()((set) => ({
  isOpen: false,
  planData: null,
  panelWidth: planPanelWidth(windowWidth()),
  openReview: (plan) => {
    closeOtherPanels("planReview");
    set({ isOpen: true, planData: plan, panelWidth: planPanelWidth(windowWidth()) });
  },
  close: () => set({ isOpen: false, planData: null }),
  updateWidth: () => set({ panelWidth: planPanelWidth(windowWidth()) }),
}));

registerPanel("planReview", () => usePlanReviewStore.getState().close());
