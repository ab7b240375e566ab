import { beforeEach, describe, expect, it, vi } from "vitest";

async function freshStore(stored?: unknown) {
  vi.resetModules();
  localStorage.clear();
  if (stored !== undefined) localStorage.setItem("velmora-settings", typeof stored === "string" ? stored : JSON.stringify(stored));
  return (await import("@/shared/stores/settings-store")).useSettingsStore;
}

describe("settings store", () => {
  beforeEach(() => localStorage.clear());

  it("starts a fresh profile with the defaults", async () => {
    const s = (await freshStore()).getState();
    expect(s).toMatchObject({
      workMode: "auto",
      selectedAgent: "build",
      permissionPresets: { fileChanges: true, runCommands: true },
      reasoningEnabled: true,
      activeProvider: null,
      language: "auto",
    });
  });

  it.each([
    ["plan", { workMode: "plan", selectedAgent: "plan", safeMode: true, permissionPresets: { fileChanges: false, runCommands: false } }],
    ["ask", { workMode: "ask", selectedAgent: "build", safeMode: false, permissionPresets: { fileChanges: false, runCommands: false } }],
    ["auto", { workMode: "auto", selectedAgent: "build", safeMode: false, permissionPresets: { fileChanges: true, runCommands: true } }],
  ])("setWorkMode(%s)", async (mode, expected) => {
    const store = await freshStore();
    store.getState().setWorkMode(mode === "auto" ? "plan" : "auto");
    store.getState().setWorkMode(mode);
    expect(store.getState()).toMatchObject(expected);
  });

  it("ignores an unknown work mode", async () => {
    const store = await freshStore();
    const before = JSON.stringify(store.getState());
    store.getState().setWorkMode("yolo");
    expect(JSON.stringify(store.getState())).toBe(before);
  });

  it("keeps one permission rule per tool, the latest", async () => {
    const store = await freshStore();
    store.getState().savePermissionRule("bash", true);
    store.getState().savePermissionRule("edit", true);
    store.getState().savePermissionRule("bash", false);
    expect(store.getState().savedPermissions.map((p) => [p.tool, p.allow])).toEqual([
      ["edit", true],
      ["bash", false],
    ]);
  });

  it("persists the whole record as version 0 after each change", async () => {
    const store = await freshStore();
    store.getState().setSelectedModel("m1");
    const saved = JSON.parse(localStorage.getItem("velmora-settings")!);
    expect(saved.version).toBe(0);
    expect(saved.state.selectedModel).toBe("m1");
    expect(Object.keys(saved.state).sort()).toEqual(
      [
        "activeProvider", "hasCompletedOnboarding", "hasSeenHints", "language", "permissionPresets", "reasoningEnabled",
        "safeMode", "savedPermissions", "selectedAgent", "selectedModel", "workMode", "workspaceDirectory",
      ].sort(),
    );
  });

  it.each([
    ["only a model", { state: { selectedModel: "m9" }, version: 0 }, { selectedModel: "m9", workMode: "auto" }],
    ["no version number", { state: { selectedModel: "m9" } }, { selectedModel: "m9" }],
    ["one preset stored", { state: { permissionPresets: { fileChanges: false } }, version: 0 }, { permissionPresets: { fileChanges: false } }],
    ["another version", { state: { selectedModel: "m9" }, version: 3 }, { selectedModel: null }],
    ["broken JSON", "{oops", { selectedModel: null, workMode: "auto" }],
  ])("loads a stored record with %s", async (_name, stored, expected) => {
    const store = await freshStore(stored);
    expect(store.getState()).toMatchObject(expected);
    if (_name === "one preset stored") expect(store.getState().permissionPresets).toEqual({ fileChanges: false });
  });
});
