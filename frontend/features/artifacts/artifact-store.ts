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

interface ArtifactState {
  isOpen: boolean;
  artifacts: Artifact[];
  activeArtifact: Artifact | null;
  activeIndex: number;
  activeVersionIndex: number;
  versionHistory: Record<string, Artifact[]>;
  fixRequest: string | null;
  openArtifact(record: Artifact): void;
  close(): void;
  clearAll(): void;
  requestFix(text: string): void;
  clearFixRequest(): void;
}

export const useArtifactStore = create<ArtifactState>()((set, get) => ({
  isOpen: false,
  artifacts: [],
  activeArtifact: null,
  activeIndex: -1,
  activeVersionIndex: -1,
  versionHistory: {},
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
  clearAll: () =>
    set({ isOpen: false, artifacts: [], activeArtifact: null, activeIndex: -1, activeVersionIndex: -1, versionHistory: {} }),
  // Text for the composer (a fix request from the panel or a starter prompt); the composer takes it over.
  requestFix: (text) => set({ fixRequest: text }),
  clearFixRequest: () => set({ fixRequest: null }),
}));
registerPanel("artifact", () => useArtifactStore.getState().close());
