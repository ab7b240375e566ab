// Artifacts of a conversation: the store, the file types they are shown as, and the side panel.
export { carryArtifactsInto, keepsCarriedArtifacts, useArtifactStore } from "./artifact-store";
export { ArtifactPanel } from "./components/artifact-panel";
export { fileTypeOf, isPreviewableFile, languageOf } from "./file-types";
export { findByPath } from "./lookup";
