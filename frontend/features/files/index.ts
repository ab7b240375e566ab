// Workspace files and uploads.
export { attachPaths, browseDirectory, browseFiles, ingestFiles, openWithSystem, searchWorkspaceFiles, uploadFile, type WorkspaceSearchResult } from "./api";
