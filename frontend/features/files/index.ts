// Workspace files and uploads.
export { attachPaths, browseDirectory, browseFiles, ingestFiles, searchWorkspaceFiles, uploadFile, type WorkspaceSearchResult } from "./api";
