import { create } from "zustand";
import { closeOtherPanels, registerPanel } from "@/shared/stores/panels";

export interface PlanReview {
  callId: string;
  title: string;
  plan: string;
  filesToModify: string[];
}

interface PlanReviewState {
  isOpen: boolean;
  planData: PlanReview | null;
  openReview(plan: PlanReview): void;
  close(): void;
}

export const usePlanReviewStore = create<PlanReviewState>()((set) => ({
  isOpen: false,
  planData: null,
  openReview: (plan) => {
    closeOtherPanels("planReview");
    set({ isOpen: true, planData: plan });
  },
  close: () => set({ isOpen: false, planData: null }),
}));

registerPanel("planReview", () => usePlanReviewStore.getState().close());
