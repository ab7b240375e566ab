// Artifacts opened in the side panel, with the version history of each identifier.
import { create } from "zustand";
import { closeOtherPanels, registerPanel } from "@/shared/stores/panels";

export interface Artifact {
  id: string;
  type: string;
  title: string;
  content: string;
  language?: string;
  identifier?: string;
  filePath?: string;
}

export const MIN_PANEL_WIDTH = 360;

/** A width limited to three quarters of the window, and never below 360 px. */
export function clampPanelWidth(px: number, windowWidth: number): number {
  return Math.max(MIN_PANEL_WIDTH, Math.min(px, Math.round(windowWidth * 0.75)));
}

const windowWidth = () => (typeof window === "undefined" ? 1280 : window.innerWidth);

interface ArtifactState {
  isOpen: boolean;
  artifacts: Artifact[];
  activeArtifact: Artifact | null;
  activeIndex: number;
  activeVersionIndex: number;
  versionHistory: Record<string, Artifact[]>;
  panelWidth: number;
  fixRequest: string | null;
  openArtifact(record: Artifact): void;
  close(): void;
  goNext(): void;
  goPrev(): void;
  goToVersion(index: number): void;
  clearAll(): void;
  setWidth(px: number): void;
  requestFix(text: string): void;
  clearFixRequest(): void;
}

export const useArtifactStore = create<ArtifactState>()((set, get) => {
  // The entry at `index` becomes active, at the newest version opened of its identifier.
  const goTo = (index: number) => {
    const { artifacts, versionHistory } = get();
    const entry = artifacts[index];
    if (!entry) return;
    const versions = entry.identifier ? versionHistory[entry.identifier] : undefined;
    set({ activeArtifact: entry, activeIndex: index, activeVersionIndex: versions?.length ? versions.length - 1 : -1 });
  };
  return {
    isOpen: false,
    artifacts: [],
    activeArtifact: null,
    activeIndex: -1,
    activeVersionIndex: -1,
    versionHistory: {},
    panelWidth: Math.round(windowWidth() / 2),
    fixRequest: null,
    openArtifact: (record) => {
      closeOtherPanels("artifact");
      const { artifacts } = get();
      const n = artifacts.findIndex((a) => a.id === record.id || (!!record.identifier && a.identifier === record.identifier));
      const history = { ...get().versionHistory };
      if (n >= 0) {
        let versionIndex = -1;
        if (record.identifier) {
          const list = [...(history[record.identifier] ?? [])];
          if (list.length === 0) list.push(artifacts[n]);
          if (list[list.length - 1].id !== record.id) list.push(record);
          history[record.identifier] = list;
          versionIndex = list.length - 1;
        }
        const next = artifacts.map((a, i) => (i === n ? record : a));
        set({ artifacts: next, versionHistory: history, isOpen: true, activeArtifact: record, activeIndex: n, activeVersionIndex: versionIndex });
        return;
      }
      if (record.identifier) history[record.identifier] = [record];
      const next = [...artifacts, record];
      set({
        artifacts: next,
        versionHistory: history,
        isOpen: true,
        activeArtifact: record,
        activeIndex: next.length - 1,
        activeVersionIndex: record.identifier ? 0 : -1,
      });
    },
    close: () => set({ isOpen: false }),
    goNext: () => goTo(get().activeIndex + 1),
    goPrev: () => {
      if (get().activeIndex > 0) goTo(get().activeIndex - 1);
    },
    goToVersion: (index) => {
      const { activeArtifact, versionHistory } = get();
      const versions = activeArtifact?.identifier ? versionHistory[activeArtifact.identifier] : undefined;
      if (!versions || index < 0 || index >= versions.length) return;
      set({ activeArtifact: versions[index], activeVersionIndex: index });
    },
    clearAll: () => {
      carriedInto = null;
      set({ isOpen: false, artifacts: [], activeArtifact: null, activeIndex: -1, activeVersionIndex: -1, versionHistory: {} });
    },
    setWidth: (px) => set({ panelWidth: clampPanelWidth(px, windowWidth()) }),
    // Text for the composer (a fix request from the panel or a starter prompt); the composer takes it over.
    requestFix: (text) => set({ fixRequest: text }),
    clearFixRequest: () => set({ fixRequest: null }),
  };
});
registerPanel("artifact", () => useArtifactStore.getState().close());

// A new chat moves to its conversation page while its first answer streams; what that answer
// opened stays open there. Any clear (another conversation, a new chat) ends it.
let carriedInto: string | null = null;

/** The new chat is moving into the conversation `sessionId`. */
export function carryArtifactsInto(sessionId: string): void {
  carriedInto = sessionId;
}

/** Whether the conversation page of `sessionId` keeps the artifacts the new chat opened. */
export function keepsCarriedArtifacts(sessionId: string): boolean {
  return carriedInto === sessionId;
}
