"use client";
// /m/settings, "Connection": pairing by QR code or by hand, the connection test, disconnecting
// and the choice of model access.
import { useCallback, useEffect, useRef, useState } from "react";
import { useRouter } from "next/navigation";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { ArrowLeft, Camera, Eye, Key, Link2, Loader2, Monitor, Trash2, Wifi, WifiOff, XCircle, type LucideIcon } from "lucide-react";
import {
  clearRemoteConnection,
  getRemoteConnection,
  getRemoteProvider,
  parsePairingPayload,
  saveRemoteConnection,
  setRemoteProvider,
  type RemoteConnection,
} from "@/shared/api/remote";
import { useSettingsStore } from "@/shared/stores/settings-store";
import type { ModelRecord } from "@/shared/types";
import { modelAccessOptions, testConnection, type ModelAccessOption, type ProviderChoice } from "@/features/phone/pairing";
import { readModels } from "@/features/phone/api";

interface BarcodeDetectorLike {
  detect(source: CanvasImageSource): Promise<{ rawValue: string }[]>;
}
type BarcodeDetectorCtor = new (options: { formats: string[] }) => BarcodeDetectorLike;

const PROVIDER_MODEL: Record<ProviderChoice, string> = { chatgpt: "openai-subscription", openrouter: "openrouter" };

/** One row of the manual form: an icon and a 16 px field, so phones do not zoom in on focus. */
function ManualField({
  icon: Icon,
  label,
  type,
  value,
  placeholder,
  onChange,
}: {
  icon: LucideIcon;
  label: string;
  type: "url" | "password";
  value: string;
  placeholder: string;
  onChange(value: string): void;
}) {
  return (
    <label className="flex items-center gap-2 rounded-xl border border-line px-3 focus-within:ring-2 focus-within:ring-ring">
      <Icon className="size-4 shrink-0 text-fg-tertiary" />
      <input
        aria-label={label}
        type={type}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        placeholder={placeholder}
        className="w-full bg-transparent py-2.5 text-[16px] outline-none"
      />
    </label>
  );
}

export function PhoneSettingsPage() {
  const { t } = useTranslation("common");
  const router = useRouter();
  const [connection, setConnection] = useState<RemoteConnection | null>(null);
  const [address, setAddress] = useState("");
  const [token, setToken] = useState("");
  const [testing, setTesting] = useState(false);
  const [failed, setFailed] = useState(false);
  const [scanning, setScanning] = useState(false);
  const [choice, setChoice] = useState<string | null>(null);
  const [options, setOptions] = useState<ModelAccessOption[]>([]);
  const [models, setModels] = useState<ModelRecord[]>([]);
  const video = useRef<HTMLVideoElement>(null);
  const stream = useRef<MediaStream | null>(null);
  const scanningRef = useRef(false);
  const leaveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    const stored = getRemoteConnection();
    setConnection(stored);
    if (stored) {
      setAddress(stored.url);
      setToken(stored.token);
    }
    setChoice(getRemoteProvider());
  }, []);

  const stopScan = useCallback(() => {
    scanningRef.current = false;
    setScanning(false);
    stream.current?.getTracks().forEach((t) => t.stop());
    stream.current = null;
  }, []);

  useEffect(
    () => () => {
      stopScan();
      if (leaveTimer.current) clearTimeout(leaveTimer.current);
    },
    [stopScan],
  );

  // Model access options while paired.
  useEffect(() => {
    if (!connection) return;
    let current = true;
    readModels()
      .then((list) => {
        if (!current || !Array.isArray(list)) return;
        setModels(list);
        const opts = modelAccessOptions(list);
        setOptions(opts);
        if (!getRemoteProvider() && opts.length > 0) {
          const pick = opts.some((o) => o.id === "chatgpt") ? "chatgpt" : opts[0].id;
          setRemoteProvider(pick);
          setChoice(pick);
        }
      })
      .catch(() => {});
    return () => {
      current = false;
    };
  }, [connection]);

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

  const openCamera = async () => {
    setScanning(true);
    let media: MediaStream;
    try {
      media = await navigator.mediaDevices.getUserMedia({ video: { facingMode: { ideal: "environment" } } });
    } catch {
      toast.error(t("phone.cameraFailed"));
      setScanning(false);
      return;
    }
    stream.current = media;
    scanningRef.current = true;
    if (video.current) {
      video.current.srcObject = media;
      void video.current.play().catch(() => {});
    }
    const Detector = (window as unknown as { BarcodeDetector?: BarcodeDetectorCtor }).BarcodeDetector;
    if (!Detector) {
      toast.error(t("phone.qrUnsupported"));
      stopScan();
      return;
    }
    const detector = new Detector({ formats: ["qr_code"] });
    const frame = async () => {
      if (!scanningRef.current || !video.current) return;
      try {
        const codes = await detector.detect(video.current);
        const found = codes.length > 0 ? parsePairingPayload(codes[0].rawValue) : null;
        if (found) {
          stopScan();
          setAddress(found.url);
          setToken(found.token);
          void runTest(found.url, found.token);
          return;
        }
      } catch {
        // the next frame tries again
      }
      requestAnimationFrame(() => void frame());
    };
    requestAnimationFrame(() => void frame());
  };

  const disconnect = () => {
    clearRemoteConnection();
    setConnection(null);
    setAddress("");
    setToken("");
    setFailed(false);
  };

  const choose = (id: ProviderChoice) => {
    setRemoteProvider(id);
    setChoice(id);
    const store = useSettingsStore.getState();
    store.setActiveProvider(id === "chatgpt" ? "chatgpt" : "byok");
    const first = models.find((m) => m.provider_id === PROVIDER_MODEL[id]);
    if (first) store.setSelectedModel(first.id);
  };

  const trimmedAddress = address.trim();
  const trimmedToken = token.trim();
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
          <section className="space-y-2">
            <h2 className="text-sm font-medium">{t("phone.scanQr")}</h2>
            <div className={scanning ? "relative aspect-square w-full max-w-[280px] overflow-hidden rounded-xl bg-black" : "hidden"}>
              <video ref={video} muted playsInline className="size-full object-cover" />
              <div className="pointer-events-none absolute inset-6 rounded-lg border-2 border-white/70" />
              <button onClick={stopScan} className="absolute bottom-3 left-1/2 -translate-x-1/2 rounded-full bg-white/90 px-4 py-1.5 text-sm text-black focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring">
                {t("cancel")}
              </button>
            </div>
            {!scanning && (
              <button onClick={() => void openCamera()} className="flex w-full items-center justify-center gap-2 rounded-xl bg-surface-secondary py-3 text-sm font-medium focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring">
                <Camera className="size-4" /> {t("phone.openCamera")}
              </button>
            )}
          </section>

          <section className="space-y-2">
            <h2 className="text-sm font-medium">{t("phone.enterManually")}</h2>
            <ManualField icon={Link2} label={t("phone.address")} type="url" value={address} onChange={setAddress} placeholder="https://your-tunnel.trycloudflare.com" />
            <ManualField icon={Key} label={t("phone.token")} type="password" value={token} onChange={setToken} placeholder="velmora_rt_..." />
            <button
              onClick={() => void runTest(trimmedAddress, trimmedToken)}
              disabled={!trimmedAddress || !trimmedToken || testing}
              className="flex w-full items-center justify-center gap-2 rounded-xl bg-brand py-3 text-sm font-medium text-on-brand disabled:opacity-40 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
            >
              {testing ? (
                <>
                  <Loader2 className="size-4 animate-spin" /> {t("phone.connectingShort")}
                </>
              ) : failed ? (
                <>
                  <XCircle className="size-4" /> {t("phone.failed")}
                </>
              ) : (
                t("phone.connect")
              )}
            </button>
          </section>
        </>
      )}

      {connection && options.length > 0 && (
        <section className="space-y-2">
          <h2 className="text-sm font-medium">{t("phone.modelAccess")}</h2>
          {options.map((o) => (
            <button
              key={o.id}
              onClick={() => choose(o.id)}
              className={`flex w-full items-center gap-3 rounded-xl border p-3 text-left focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring ${
                choice === o.id ? "border-fg-primary" : "border-line"
              }`}
            >
              <span className="flex size-9 items-center justify-center rounded-lg bg-surface-secondary">
                {o.id === "chatgpt" ? <Monitor className="size-4" /> : <Eye className="size-4" />}
              </span>
              <span className="min-w-0 flex-1">
                <span className="block text-sm font-medium">{t(`phone.option_${o.id}`)}</span>
                <span className="block text-xs text-fg-secondary">
                  {t("phone.modelsAvailable", { count: o.count })}
                </span>
              </span>
              {choice === o.id && <span className="size-2 rounded-full bg-green-500" />}
            </button>
          ))}
        </section>
      )}

      <section className="rounded-xl bg-surface-secondary p-4 text-sm">
        <h2 className="font-medium">{t("phone.howToConnect")}</h2>
        <ol className="mt-2 list-decimal space-y-1 pl-5 text-fg-secondary">
          <li>{t("phone.step1")}</li>
          <li>{t("phone.step2")}</li>
          <li>{t("phone.step3")}</li>
        </ol>
      </section>
    </div>
  );
}
