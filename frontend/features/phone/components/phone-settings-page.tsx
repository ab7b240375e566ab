"use client";
// /m/settings, "Connection": pairing by QR code or by hand, the connection test, disconnecting
// and the choice of model access.
import { useCallback, useEffect, useRef, useState } from "react";
import { useRouter } from "next/navigation";
import { useTranslation } from "react-i18next";
import { toast } from "@/shared/ui/toast";
import { ArrowLeft, Trash2, Wifi, WifiOff } from "lucide-react";
import { clearRemoteConnection, getRemoteConnection, saveRemoteConnection, type RemoteConnection } from "@/shared/api/remote";
import { testConnection } from "@/features/phone/pairing";
import { useQrScanner } from "@/features/phone/use-qr-scanner";
import { useModelAccess } from "@/features/phone/use-model-access";
import { HowToConnect, ManualSection, ModelAccessSection, QrScanSection } from "@/features/phone/components/phone-settings-sections";

export function PhoneSettingsPage() {
  const { t } = useTranslation("common");
  const router = useRouter();
  const [connection, setConnection] = useState<RemoteConnection | null>(null);
  const [address, setAddress] = useState("");
  const [token, setToken] = useState("");
  const [testing, setTesting] = useState(false);
  const [failed, setFailed] = useState(false);
  const leaveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const { choice, options, choose } = useModelAccess(connection);

  useEffect(() => {
    const stored = getRemoteConnection();
    setConnection(stored);
    if (stored) {
      setAddress(stored.url);
      setToken(stored.token);
    }
  }, []);

  useEffect(
    () => () => {
      if (leaveTimer.current) clearTimeout(leaveTimer.current);
    },
    [],
  );

  const runTest = useCallback(
    async (url: string, key: string) => {
      if (!url || !key) return;
      setTesting(true);
      setFailed(false);
      const outcome = await testConnection(url, key);
      setTesting(false);
      if (outcome.ok) {
        const record = { url, token: key };
        saveRemoteConnection(record);
        setConnection(record);
        leaveTimer.current = setTimeout(() => router.push("/m"), 800);
      } else {
        setFailed(true);
        toast.error(t(`phone.${outcome.reason}`));
      }
    },
    [router, t],
  );

  const { video, scanning, openCamera, stopScan } = useQrScanner((url, key) => {
    setAddress(url);
    setToken(key);
    void runTest(url, key);
  });

  const disconnect = () => {
    clearRemoteConnection();
    setConnection(null);
    setAddress("");
    setToken("");
    setFailed(false);
  };

  return (
    <div className="flex flex-col gap-5 px-4 pb-[max(16px,env(safe-area-inset-bottom))] pt-[max(12px,env(safe-area-inset-top))]">
      <header className="flex items-center gap-3">
        {connection && (
          <button aria-label={t("back")} onClick={() => router.push("/m")} className="flex size-9 items-center justify-center rounded-full bg-surface-secondary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring">
            <ArrowLeft className="size-4" />
          </button>
        )}
        <h1 className="text-lg font-semibold">{t("phone.connection")}</h1>
      </header>

      <div data-testid="phone-connection-card" className="flex items-center gap-3 rounded-xl border border-line p-3">
        {connection ? <Wifi className="size-5 text-green-500" /> : <WifiOff className="size-5 text-fg-tertiary" />}
        <div className="min-w-0 flex-1">
          <div className="text-sm font-medium">{connection ? t("phone.connected") : t("phone.notConnected")}</div>
          {connection && <div className="truncate text-xs text-fg-secondary">{connection.url}</div>}
        </div>
        {connection && (
          <button aria-label={t("phone.disconnect")} onClick={disconnect} className="flex size-9 items-center justify-center rounded-full hover:bg-surface-secondary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring">
            <Trash2 className="size-4" />
          </button>
        )}
      </div>

      {!connection && (
        <>
          <QrScanSection video={video} scanning={scanning} onOpen={() => void openCamera()} onCancel={stopScan} />
          <ManualSection
            address={address}
            token={token}
            onAddress={setAddress}
            onToken={setToken}
            testing={testing}
            failed={failed}
            onConnect={() => void runTest(address.trim(), token.trim())}
          />
        </>
      )}

      {connection && options.length > 0 && <ModelAccessSection options={options} choice={choice} onChoose={choose} />}

      <HowToConnect />
    </div>
  );
}
