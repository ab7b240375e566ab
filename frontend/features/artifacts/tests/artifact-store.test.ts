import { beforeEach, describe, expect, it } from "vitest";
import { clampPanelWidth, useArtifactStore, type Artifact } from "@/features/artifacts/artifact-store";
import { useActivityStore } from "@/features/activity";
import { planPanelWidth, usePlanReviewStore } from "@/features/plan-review";

const store = () => useArtifactStore.getState();
const record = (id: string, content: string, identifier?: string): Artifact => ({ id, type: "html", title: id, content, identifier });

beforeEach(() => {
  store().clearAll();
  useActivityStore.getState().close();
  usePlanReviewStore.getState().close();
});

describe("artifact versions", () => {
  it("keeps one entry per identifier and steps through its versions", () => {
    store().openArtifact(record("c1", "first", "page"));
    store().openArtifact(record("c2", "second", "page"));
    expect(store().artifacts.map((a) => a.id)).toEqual(["c2"]);
    expect(store().activeArtifact?.content).toBe("second");
    expect(store().activeVersionIndex).toBe(1);
    expect(store().versionHistory.page.map((a) => a.id)).toEqual(["c1", "c2"]);

    store().goToVersion(0);
    expect(store().activeArtifact?.content).toBe("first");
    expect(store().artifacts[0].id).toBe("c2");
    // Out of range and unknown positions change nothing.
    store().goToVersion(5);
    store().goToVersion(-1);
    expect(store().activeVersionIndex).toBe(0);
  });

  it("reopening the newest version adds none; an older one is appended again", () => {
    store().openArtifact(record("c1", "first", "page"));
    store().openArtifact(record("c2", "second", "page"));
    store().openArtifact(record("c2", "second", "page"));
    expect(store().versionHistory.page.map((a) => a.id)).toEqual(["c1", "c2"]);
    store().openArtifact(record("c1", "first", "page"));
    expect(store().versionHistory.page.map((a) => a.id)).toEqual(["c1", "c2", "c1"]);
  });

  it("moves between entries and back to each entry's newest version", () => {
    store().openArtifact(record("a1", "a", "alpha"));
    store().openArtifact(record("a2", "a'", "alpha"));
    store().openArtifact(record("b1", "b"));
    expect(store().activeIndex).toBe(1);
    expect(store().activeVersionIndex).toBe(-1);
    store().goNext();
    expect(store().activeIndex).toBe(1);
    store().goPrev();
    store().goToVersion(0);
    expect(store().activeArtifact?.content).toBe("a");
    store().goNext();
    store().goPrev();
    expect(store().activeArtifact?.content).toBe("a'");
    expect(store().activeVersionIndex).toBe(1);
    store().goPrev();
    expect(store().activeIndex).toBe(0);
  });

  it("keeps everything across close and reopen", () => {
    store().openArtifact(record("c1", "first", "page"));
    store().openArtifact(record("c2", "second", "page"));
    store().goToVersion(0);
    store().close();
    expect(store().isOpen).toBe(false);
    expect(store().activeArtifact?.id).toBe("c1");
    expect(store().activeVersionIndex).toBe(0);
  });
});

describe("panel widths", () => {
  it.each([
    [100, 1600, 360],
    [2000, 1600, 1200],
    [700, 1600, 700],
    [500, 400, 360],
  ])("setWidth(%i) on a %i px window is %i", (px, win, width) => {
    expect(clampPanelWidth(px, win)).toBe(width);
  });

  it.each([
    [900, 480],
    [1700, 850],
    [1200, 600],
  ])("the plan panel on a %i px window is %i", (win, width) => {
    expect(planPanelWidth(win)).toBe(width);
  });
});

describe("one panel at a time", () => {
  it("opening any panel closes the other two", () => {
    store().openArtifact(record("c1", "x"));
    usePlanReviewStore.getState().openReview({ callId: "p", title: "Plan", plan: "1. a", filesToModify: [] });
    expect(store().isOpen).toBe(false);
    expect(store().artifacts).toHaveLength(1);
    useActivityStore.getState().toggleForMessage({ chain: [] });
    expect(usePlanReviewStore.getState().isOpen).toBe(false);
    expect(usePlanReviewStore.getState().planData).toBeNull();
    store().openArtifact(record("c1", "x"));
    expect(useActivityStore.getState().isOpen).toBe(false);
  });
});
