// Preferences that many views share, persisted under `velmora-settings` (version 0).
import { create } from "zustand";
import { persist, createJSONStorage } from "zustand/middleware";

export type WorkMode = "auto" | "ask" | "plan";
export type ActiveProvider = "velmora" | "chatgpt" | "byok" | null;

export interface SavedPermission {
  tool: string;
  allow: boolean;
  timestamp: number;
}

export interface SettingsState {
  hasCompletedOnboarding: boolean;
  selectedModel: string | null;
  selectedAgent: string;
  safeMode: boolean;
  workMode: WorkMode;
  reasoningEnabled: boolean;
  permissionPresets: { fileChanges: boolean; runCommands: boolean };
  savedPermissions: SavedPermission[];
  workspaceDirectory: string | null;
  hasSeenHints: boolean;
  language: string;
  activeProvider: ActiveProvider;
}

export interface SettingsActions {
  setSelectedModel(id: string | null): void;
  setWorkMode(mode: string): void;
  savePermissionRule(tool: string, allow: boolean): void;
  forgetPermissionRule(tool: string): void;
  setWorkspaceDirectory(path: string | null): void;
  completeOnboarding(): void;
  setHasSeenHints(flag: boolean): void;
  setActiveProvider(value: ActiveProvider): void;
}

export const SETTINGS_STORAGE_KEY = "velmora-settings";

export const DEFAULT_SETTINGS: SettingsState = {
  hasCompletedOnboarding: false,
  selectedModel: null,
  selectedAgent: "build",
  safeMode: false,
  workMode: "auto",
  reasoningEnabled: true,
  permissionPresets: { fileChanges: true, runCommands: true },
  savedPermissions: [],
  workspaceDirectory: null,
  hasSeenHints: false,
  language: "auto",
  activeProvider: null,
};

const MODES: Record<WorkMode, Partial<SettingsState>> = {
  plan: { workMode: "plan", selectedAgent: "plan", safeMode: true, permissionPresets: { fileChanges: false, runCommands: false } },
  ask: { workMode: "ask", selectedAgent: "build", safeMode: false, permissionPresets: { fileChanges: false, runCommands: false } },
  auto: { workMode: "auto", selectedAgent: "build", safeMode: false, permissionPresets: { fileChanges: true, runCommands: true } },
};

function pickState(s: SettingsState): SettingsState {
  const out = {} as Record<string, unknown>;
  for (const key of Object.keys(DEFAULT_SETTINGS)) out[key] = (s as unknown as Record<string, unknown>)[key];
  return out as unknown as SettingsState;
}

// Local storage may be missing or refuse access; then the store lives in memory.
const safeStorage = createJSONStorage(() => {
  try {
    const s = window.localStorage;
    s.getItem(SETTINGS_STORAGE_KEY);
    return s;
  } catch {
    const memory = new Map<string, string>();
    return {
      getItem: (k: string) => memory.get(k) ?? null,
      setItem: () => {},
      removeItem: () => {},
    };
  }
});

export const useSettingsStore = create<SettingsState & SettingsActions>()(
  persist(
    (set) => ({
      ...DEFAULT_SETTINGS,
      setSelectedModel: (id) => set({ selectedModel: id }),
      setWorkMode: (mode) => {
        if (mode in MODES) set(MODES[mode as WorkMode]);
      },
      savePermissionRule: (tool, allow) =>
        set((s) => ({
          savedPermissions: [...s.savedPermissions.filter((p) => p.tool !== tool), { tool, allow, timestamp: Date.now() }],
        })),
      forgetPermissionRule: (tool) => set((s) => ({ savedPermissions: s.savedPermissions.filter((p) => p.tool !== tool) })),
      setWorkspaceDirectory: (path) => set({ workspaceDirectory: path }),
      completeOnboarding: () => set({ hasCompletedOnboarding: true }),
      setHasSeenHints: (flag) => set({ hasSeenHints: flag }),
      setActiveProvider: (value) => set({ activeProvider: value }),
    }),
    {
      name: SETTINGS_STORAGE_KEY,
      version: 0,
      storage: safeStorage,
      partialize: (s) => pickState(s),
      // A record of another version is not loaded (no migration): keep the defaults.
      migrate: () => ({ ...DEFAULT_SETTINGS }) as unknown as SettingsState & SettingsActions,
      merge: (persisted, current) => ({ ...current, ...((persisted as Partial<SettingsState>) ?? {}) }),
    },
  ),
);

/** The remembered answer for a tool: true allow, false deny, null when none is remembered. */
export function rememberedPermission(tool: string): boolean | null {
  if (!tool) return null;
  const rule = useSettingsStore.getState().savedPermissions.find((p) => p.tool === tool);
  return rule ? rule.allow : null;
}
