"use client";
// The settings section that lets a phone drive this computer: the switch, the public address,
// the QR image with the token, token rotation and the approval mode of remote tasks.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Check, Copy, Loader2, QrCode, RefreshCw, Shield, Wifi, WifiOff } from "lucide-react";
import { Button } from "@/shared/ui/button";
import { Switch } from "@/shared/ui/switch";
import { phoneAddress, qrImageAddress, remoteApi, type PermissionMode, type RemoteStatus } from "@/features/remote/api";

export function RemoteAccessSection() {
  const { t } = useTranslation("settings");
  const [status, setStatus] = useState<RemoteStatus | null>(null);
  const [loading, setLoading] = useState(true);
  const [toggling, setToggling] = useState(false);
  const [qrVisible, setQrVisible] = useState(false);
  const [qrAddress, setQrAddress] = useState<string | null>(null);
  const [newToken, setNewToken] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [permissionMode, setPermissionMode] = useState<PermissionMode>("auto");
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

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
      if (copyTimer.current) clearTimeout(copyTimer.current);
    };
  }, [loadStatus]);

  const showQr = async () => {
    try {
      setQrAddress(await qrImageAddress());
      setQrVisible(true);
    } catch {
      setQrVisible(false);
    }
  };

  const toggle = async () => {
    if (!status) return;
    setToggling(true);
    try {
      if (status.enabled) {
        await remoteApi.disable();
        setQrVisible(false);
        setQrAddress(null);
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
      setQrVisible(false);
    } catch {
      // ignored: the old token stays shown
    }
  };

  const changeMode = (mode: PermissionMode) => {
    setPermissionMode(mode);
    remoteApi.setPermissionMode(mode).catch(() => {});
  };

  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
      if (copyTimer.current) clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopied(false), 2000);
    } catch {
      // no clipboard: nothing to show
    }
  };

  if (loading) return <div data-testid="remote-loading" className="h-16 animate-pulse rounded-lg bg-surface-tertiary" />;

  const enabled = status?.enabled === true;
  const tunnelUrl = status?.tunnel_url ?? null;
  return (
    <section data-testid="remote-section" className="space-y-3">
      <p className="text-sm text-fg-secondary">{t("remoteDesc")}</p>

      <div className="flex items-center gap-3 rounded-lg border border-line p-3">
        {toggling ? (
          <Loader2 className="size-5 animate-spin" />
        ) : enabled ? (
          <Wifi className="size-5 text-green-500" />
        ) : (
          <WifiOff className="size-5 text-fg-tertiary" />
        )}
        <div className="min-w-0 flex-1">
          <div className="text-sm font-medium" data-testid="remote-title">
            {toggling ? t("remoteStarting") : enabled ? t("remoteActive") : t("remoteDisabled")}
          </div>
          {enabled && tunnelUrl && (
            <div className="max-w-[280px] truncate text-xs text-fg-secondary" data-testid="remote-tunnel-url">
              {tunnelUrl}
            </div>
          )}
        </div>
        <Switch aria-label={t("remote")} checked={enabled} disabled={toggling} onCheckedChange={() => void toggle()} />
      </div>

      {enabled ? (
        <div className="space-y-3">
          {tunnelUrl && (
            <div className="flex items-center gap-2">
              <code data-testid="remote-phone-address" className="min-w-0 flex-1 truncate rounded-md bg-surface-secondary px-2 py-1.5 font-mono text-xs">
                {phoneAddress(tunnelUrl)}
              </code>
              <Button variant="outline" size="sm" onClick={() => void copy(phoneAddress(tunnelUrl))}>
                {copied ? <Check /> : <Copy />}
                {copied ? t("remoteCopied") : t("remoteCopy")}
              </Button>
            </div>
          )}
          <div className="flex gap-2">
            <Button variant="outline" size="sm" onClick={() => (qrVisible ? setQrVisible(false) : void showQr())}>
              <QrCode />
              {qrVisible ? t("remoteHideQr") : t("remoteShowQr")}
            </Button>
            <Button variant="outline" size="sm" onClick={() => void rotate()}>
              <RefreshCw />
              {t("remoteRotateToken")}
            </Button>
          </div>
          {qrVisible && qrAddress && (
            <div className="inline-block rounded-lg bg-white p-3">
              {/* eslint-disable-next-line @next/next/no-img-element */}
              <img src={qrAddress} alt={t("remoteQrAlt")} width={192} height={192} style={{ imageRendering: "pixelated" }} />
            </div>
          )}
          {newToken ? (
            <div className="rounded-md border border-line p-2">
              <div className="text-xs text-fg-secondary">{t("remoteTokenLabel")}</div>
              <code data-testid="remote-token" className="block select-all break-all font-mono text-xs">
                {newToken}
              </code>
            </div>
          ) : (
            status?.token_preview && (
              <p className="text-xs text-fg-secondary">{t("remoteTokenPreview", { preview: status.token_preview })}</p>
            )
          )}
          <div className="flex items-center gap-3 rounded-lg border border-line p-3">
            <Shield className="size-4" />
            <div className="min-w-0 flex-1">
              <div className="text-sm font-medium">{t("remotePermission")}</div>
              <div className="text-xs text-fg-secondary">{t("remotePermissionDesc")}</div>
            </div>
            <select
              aria-label={t("remotePermission")}
              value={permissionMode}
              onChange={(e) => changeMode(e.target.value as PermissionMode)}
              className="rounded-md border border-line bg-surface-primary px-2 py-1 text-sm focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
            >
              <option value="auto">{t("remotePermAuto")}</option>
              <option value="ask">{t("remotePermAsk")}</option>
              <option value="deny">{t("remotePermDeny")}</option>
            </select>
          </div>
          {(status?.active_tasks ?? 0) > 0 && (
            <p className="text-xs text-fg-secondary">{t("remoteActiveTasks", { n: status?.active_tasks })}</p>
          )}
        </div>
      ) : (
        <div className="rounded-lg bg-surface-secondary p-3 text-sm">
          <p>{t("remoteInstructions")}</p>
          <ol className="mt-2 list-decimal space-y-1 pl-5 text-fg-secondary">
            <li>{t("remoteStep1")}</li>
            <li>{t("remoteStep2")}</li>
            <li>{t("remoteStep3")}</li>
          </ol>
        </div>
      )}
    </section>
  );
}
