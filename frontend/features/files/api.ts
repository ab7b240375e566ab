// File-service calls of the interface: upload, native pickers with fallbacks, attach, ingest, search.
import { api } from "@/shared/api/client";
import { API } from "@/shared/api/endpoints";
import { IS_DESKTOP, desktopAPI } from "@/shared/desktop";
import type { FileRecord } from "@/shared/types";

export interface WorkspaceSearchResult {
  name: string;
  relative_path: string;
  absolute_path: string;
}

export async function uploadFile(file: File): Promise<FileRecord> {
  return api.upload<FileRecord>(API.FILES.UPLOAD, file);
}

export async function attachPaths(paths: string[]): Promise<FileRecord[]> {
  return api.post<FileRecord[]>(API.FILES.ATTACH, { paths });
}

export async function browseFiles(): Promise<FileRecord[]> {
  if (IS_DESKTOP) {
    let chosen: string | string[] | null | undefined;
    let bridgeOk = true;
    try {
      chosen = await desktopAPI.openDialog({ multiple: true, directory: false, title: "Select files" });
    } catch {
      bridgeOk = false;
    }
    if (bridgeOk) {
      const paths = chosen == null ? [] : Array.isArray(chosen) ? chosen : [chosen];
      return paths.length ? attachPaths(paths) : [];
    }
  }
  return api.dialog<FileRecord[]>(API.FILES.BROWSE, { multiple: true, title: "Select files" });
}

export async function browseDirectory(title = "Select directory"): Promise<string | null> {
  if (IS_DESKTOP) {
    try {
      const chosen = await desktopAPI.openDialog({ directory: true, multiple: false, title });
      return Array.isArray(chosen) ? (chosen[0] ?? null) : (chosen ?? null);
    } catch {
      // the backend's dialog is tried next
    }
  }
  const r = await api.dialog<{ path: string | null }>(API.FILES.BROWSE_DIRECTORY, { title });
  return r.path ?? null;
}

export async function ingestFiles(sessionId: string, workspace: string, paths: string[]): Promise<void> {
  try {
    await api.post(API.FILES.INGEST, { session_id: sessionId, workspace, paths });
  } catch (err) {
    console.warn("FTS ingest failed (will retry on message send):", err);
  }
}

export async function searchWorkspaceFiles(directory: string, query: string): Promise<WorkspaceSearchResult[]> {
  return api.post<WorkspaceSearchResult[]>(API.FILES.SEARCH, { directory, query, limit: 50 });
}

/** Opens a file with the system's program for it. */
export const openWithSystem = (path: string) => api.post(API.FILES.OPEN_SYSTEM, { path });
