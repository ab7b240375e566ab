"use client";
// The settings section that lets a phone drive this computer: the switch, the public address,
// the QR image with the token, token rotation and the approval mode of remote tasks.
import { useTranslation } from "react-i18next";
import { useRemoteAccess } from "./use-remote-access";
import { PairingCode, PhoneAddressRow, RemoteInstructions, RemotePermissionRow, RemoteStatusRow } from "./remote-panels";

export function RemoteAccessSection() {
  const { t } = useTranslation("settings");
  const remote = useRemoteAccess();
  const { status } = remote;

  if (remote.loading) return <div data-testid="remote-loading" className="h-16 animate-pulse rounded-lg bg-surface-tertiary" />;

  const enabled = status?.enabled === true;
  const tunnelUrl = status?.tunnel_url ?? null;
  return (
    <section data-testid="remote-section" className="space-y-3">
      <p className="text-sm text-fg-secondary">{t("remoteDesc")}</p>
      <RemoteStatusRow enabled={enabled} toggling={remote.toggling} tunnelUrl={tunnelUrl} onToggle={() => void remote.toggle()} />
      {enabled ? (
        <div className="space-y-3">
          {tunnelUrl && <PhoneAddressRow tunnelUrl={tunnelUrl} />}
          <PairingCode
            qrVisible={remote.qrVisible}
            qrAddress={remote.qrAddress}
            newToken={remote.newToken}
            tokenPreview={status?.token_preview ?? null}
            onShowQr={() => void remote.showQr()}
            onHideQr={remote.hideQr}
            onRotate={() => void remote.rotate()}
          />
          <RemotePermissionRow mode={remote.permissionMode} onChange={remote.changeMode} />
          {(status?.active_tasks ?? 0) > 0 && (
            <p className="text-xs text-fg-secondary">{t("remoteActiveTasks", { n: status?.active_tasks })}</p>
          )}
        </div>
      ) : (
        <RemoteInstructions />
      )}
    </section>
  );
}
