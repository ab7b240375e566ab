"use client";
// The pieces of the remote-access section: the status row with its switch, the phone address,
// the QR and token, the approval mode, and the steps shown while remote access is off.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Check, Copy, Loader2, QrCode, RefreshCw, Shield, Wifi, WifiOff } from "lucide-react";
import { Button } from "@/shared/ui/button";
import { Switch } from "@/shared/ui/switch";
import { phoneAddress, type PermissionMode } from "@/features/remote/api";

export function RemoteStatusRow(props: {
  enabled: boolean;
  toggling: boolean;
  tunnelUrl: string | null;
  onToggle: () => void;
}) {
  const { t } = useTranslation("settings");
  const { enabled, toggling, tunnelUrl } = props;
  return (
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
      <Switch aria-label={t("remote")} checked={enabled} disabled={toggling} onCheckedChange={props.onToggle} />
    </div>
  );
}

export function PhoneAddressRow({ tunnelUrl }: { tunnelUrl: string }) {
  const { t } = useTranslation("settings");
  const [copied, setCopied] = useState(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (copyTimer.current) clearTimeout(copyTimer.current);
    },
    [],
  );
  const address = phoneAddress(tunnelUrl);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(address);
      setCopied(true);
      if (copyTimer.current) clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopied(false), 2000);
    } catch {
      // no clipboard: nothing to show
    }
  };
  return (
    <div className="flex items-center gap-2">
      <code data-testid="remote-phone-address" className="min-w-0 flex-1 truncate rounded-md bg-surface-secondary px-2 py-1.5 font-mono text-xs">
        {address}
      </code>
      <Button variant="outline" size="sm" onClick={() => void copy()}>
        {copied ? <Check /> : <Copy />}
        {copied ? t("remoteCopied") : t("remoteCopy")}
      </Button>
    </div>
  );
}

export function PairingCode(props: {
  qrVisible: boolean;
  qrAddress: string | null;
  newToken: string | null;
  tokenPreview: string | null;
  onShowQr: () => void;
  onHideQr: () => void;
  onRotate: () => void;
}) {
  const { t } = useTranslation("settings");
  const { qrVisible, qrAddress, newToken, tokenPreview } = props;
  return (
    <>
      <div className="flex gap-2">
        <Button variant="outline" size="sm" onClick={() => (qrVisible ? props.onHideQr() : props.onShowQr())}>
          <QrCode />
          {qrVisible ? t("remoteHideQr") : t("remoteShowQr")}
        </Button>
        <Button variant="outline" size="sm" onClick={props.onRotate}>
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
        tokenPreview && <p className="text-xs text-fg-secondary">{t("remoteTokenPreview", { preview: tokenPreview })}</p>
      )}
    </>
  );
}

export function RemotePermissionRow(props: { mode: PermissionMode; onChange: (mode: PermissionMode) => void }) {
  const { t } = useTranslation("settings");
  return (
    <div className="flex items-center gap-3 rounded-lg border border-line p-3">
      <Shield className="size-4" />
      <div className="min-w-0 flex-1">
        <div className="text-sm font-medium">{t("remotePermission")}</div>
        <div className="text-xs text-fg-secondary">{t("remotePermissionDesc")}</div>
      </div>
      <select
        aria-label={t("remotePermission")}
        value={props.mode}
        onChange={(e) => props.onChange(e.target.value as PermissionMode)}
        className="rounded-md border border-line bg-surface-primary px-2 py-1 text-sm focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
      >
        <option value="auto">{t("remotePermAuto")}</option>
        <option value="ask">{t("remotePermAsk")}</option>
        <option value="deny">{t("remotePermDeny")}</option>
      </select>
    </div>
  );
}

export function RemoteInstructions() {
  const { t } = useTranslation("settings");
  return (
    <div className="rounded-lg bg-surface-secondary p-3 text-sm">
      <p>{t("remoteInstructions")}</p>
      <ol className="mt-2 list-decimal space-y-1 pl-5 text-fg-secondary">
        <li>{t("remoteStep1")}</li>
        <li>{t("remoteStep2")}</li>
        <li>{t("remoteStep3")}</li>
      </ol>
    </div>
  );
}
