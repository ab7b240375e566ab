// The activity timeline of one reply: its store and its side panel.
export { computeDuration, useActivityStore } from "./activity-store";
export { ActivityPanel } from "./components/activity-panel";
