"use client";
// What the remote-access section shows and does: the status, the switch, the token, the approval
// mode and the QR image (fetched, shown from a blob address that lives while it is shown).
import { useCallback, useEffect, useRef, useState } from "react";
import { fetchQrImage, remoteApi, type PermissionMode, type RemoteStatus } from "@/features/remote/api";

export function useRemoteAccess() {
  const [status, setStatus] = useState<RemoteStatus | null>(null);
  const [loading, setLoading] = useState(true);
  const [toggling, setToggling] = useState(false);
  const [qrVisible, setQrVisible] = useState(false);
  const [qrAddress, setQrAddress] = useState<string | null>(null);
  const [newToken, setNewToken] = useState<string | null>(null);
  const [permissionMode, setPermissionMode] = useState<PermissionMode>("auto");
  const qrBlobAddress = useRef<string | null>(null);

  // The image's blob address lives until the image is replaced, hidden or the section goes.
  const replaceQr = useCallback((blob: Blob | null) => {
    if (qrBlobAddress.current) URL.revokeObjectURL(qrBlobAddress.current);
    qrBlobAddress.current = blob ? URL.createObjectURL(blob) : null;
    setQrAddress(qrBlobAddress.current);
  }, []);
  const hideQr = useCallback(() => {
    setQrVisible(false);
    replaceQr(null);
  }, [replaceQr]);

  const loadStatus = useCallback(async () => {
    try {
      const answer = await remoteApi.status();
      setStatus(answer);
      if (answer?.permission_mode) setPermissionMode(answer.permission_mode);
    } catch {
      // the view stays as it was
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void loadStatus();
    return () => {
      if (qrBlobAddress.current) URL.revokeObjectURL(qrBlobAddress.current);
    };
  }, [loadStatus]);

  const showQr = async () => {
    try {
      replaceQr(await fetchQrImage());
      setQrVisible(true);
    } catch {
      hideQr();
    }
  };

  const toggle = async () => {
    if (!status) return;
    setToggling(true);
    try {
      if (status.enabled) {
        await remoteApi.disable();
        hideQr();
        setNewToken(null);
        await loadStatus();
      } else {
        const answer = await remoteApi.enable();
        setNewToken(answer.token);
        await loadStatus();
        await showQr();
      }
    } catch (err) {
      console.error("Failed to toggle remote access:", err);
    } finally {
      setToggling(false);
    }
  };

  const rotate = async () => {
    try {
      const answer = await remoteApi.rotate();
      setNewToken(answer.token);
      await loadStatus();
      hideQr();
    } catch {
      // ignored: the old token stays shown
    }
  };

  const changeMode = (mode: PermissionMode) => {
    setPermissionMode(mode);
    remoteApi.setPermissionMode(mode).catch(() => {});
  };

  return { status, loading, toggling, qrVisible, qrAddress, newToken, permissionMode, showQr, hideQr, toggle, rotate, changeMode };
}
