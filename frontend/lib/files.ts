// File-service calls of the interface: upload, native pickers with fallbacks, attach, ingest, search.
import { api, buildApiUrl, getApiBaseUrl } from "@/lib/api/client";
import { API } from "@/lib/endpoints";
import { IS_DESKTOP, desktopAPI } from "@/lib/desktop";
import type { FileRecord } from "@/lib/types";

export interface WorkspaceSearchResult {
  name: string;
  relative_path: string;
  absolute_path: string;
}

const PICKER_TIMEOUT_MS = 600_000;

export async function uploadFile(file: File): Promise<FileRecord> {
  const form = new FormData();
  form.append("file", file);
  const res = await fetch(buildApiUrl(API.FILES.UPLOAD), { method: "POST", body: form });
  if (!res.ok) throw new Error(`Upload failed: ${res.status} ${res.statusText}`);
  return (await res.json()) as FileRecord;
}

async function backendAddress(path: string): Promise<string> {
  return IS_DESKTOP ? (await getApiBaseUrl()) + path : path;
}

async function postPicker<T>(path: string, body: unknown): Promise<T> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), PICKER_TIMEOUT_MS);
  try {
    const res = await fetch(await backendAddress(path), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      signal: ctl.signal,
    });
    if (!res.ok) throw new Error(`Browse failed: ${res.status}`);
    return (await res.json()) as T;
  } finally {
    clearTimeout(timer);
  }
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
  return postPicker<FileRecord[]>(API.FILES.BROWSE, { multiple: true, title: "Select files" });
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
  const r = await postPicker<{ path: string | null }>(API.FILES.BROWSE_DIRECTORY, { title });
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
