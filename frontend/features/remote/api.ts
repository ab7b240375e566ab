// Remote access as the desktop's settings see it. Every route answers the local machine only.
import { api } from "@/shared/api/client";
import { API } from "@/shared/api/endpoints";

export type PermissionMode = "auto" | "ask" | "deny";

export interface RemoteStatus {
  enabled: boolean;
  tunnel_url: string | null;
  token_preview: string | null;
  active_tasks: number;
  tunnel_mode: string;
  permission_mode: PermissionMode;
  active_providers: string[];
}

export const remoteApi = {
  status: () => api.get<RemoteStatus>(API.REMOTE.STATUS),
  enable: () => api.post<{ token: string; tunnel_url: string | null }>(API.REMOTE.ENABLE),
  disable: () => api.post<{ status: string }>(API.REMOTE.DISABLE),
  rotate: () => api.post<{ token: string; token_preview: string }>(API.REMOTE.ROTATE_TOKEN),
  setPermissionMode: (mode: PermissionMode) => api.patch<{ status: string }>(API.REMOTE.CONFIG, { permission_mode: mode }),
};

/**
 * The QR image, fetched through the client: the window's content policy lets images come only
 * from the page itself or from blob addresses, not from the backend's port. A new address each
 * time, so the image is fetched again.
 */
export async function fetchQrImage(now = Date.now()): Promise<Blob> {
  return (await api.download(`${API.REMOTE.QR}?t=${now}`)).blob;
}

/** The address a phone opens: the tunnel's followed by /m. */
export function phoneAddress(tunnelUrl: string): string {
  return tunnelUrl + "/m";
}
