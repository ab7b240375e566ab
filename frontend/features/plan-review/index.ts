// The plan-review panel and its store.
export { PlanReviewPanel } from "./components/plan-review-panel";
export { planPanelWidth, usePlanReviewStore } from "./plan-review-store";
