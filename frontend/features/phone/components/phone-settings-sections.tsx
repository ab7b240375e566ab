"use client";
// The parts of the phone's connection page: QR scan, manual form, model access and the how-to.
import type { RefObject } from "react";
import { useTranslation } from "react-i18next";
import { Camera, Eye, Key, Link2, Loader2, Monitor, XCircle, type LucideIcon } from "lucide-react";
import type { ModelAccessOption, ProviderChoice } from "@/features/phone/pairing";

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

export function QrScanSection({
  video,
  scanning,
  onOpen,
  onCancel,
}: {
  video: RefObject<HTMLVideoElement | null>;
  scanning: boolean;
  onOpen(): void;
  onCancel(): void;
}) {
  const { t } = useTranslation("common");
  return (
    <section className="space-y-2">
      <h2 className="text-sm font-medium">{t("phone.scanQr")}</h2>
      <div className={scanning ? "relative aspect-square w-full max-w-[280px] overflow-hidden rounded-xl bg-black" : "hidden"}>
        <video ref={video} muted playsInline className="size-full object-cover" />
        <div className="pointer-events-none absolute inset-6 rounded-lg border-2 border-white/70" />
        <button onClick={onCancel} className="absolute bottom-3 left-1/2 -translate-x-1/2 rounded-full bg-white/90 px-4 py-1.5 text-sm text-black focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring">
          {t("cancel")}
        </button>
      </div>
      {!scanning && (
        <button onClick={onOpen} className="flex w-full items-center justify-center gap-2 rounded-xl bg-surface-secondary py-3 text-sm font-medium focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring">
          <Camera className="size-4" /> {t("phone.openCamera")}
        </button>
      )}
    </section>
  );
}

export function ManualSection({
  address,
  token,
  onAddress,
  onToken,
  testing,
  failed,
  onConnect,
}: {
  address: string;
  token: string;
  onAddress(value: string): void;
  onToken(value: string): void;
  testing: boolean;
  failed: boolean;
  onConnect(): void;
}) {
  const { t } = useTranslation("common");
  return (
    <section className="space-y-2">
      <h2 className="text-sm font-medium">{t("phone.enterManually")}</h2>
      <ManualField icon={Link2} label={t("phone.address")} type="url" value={address} onChange={onAddress} placeholder="https://your-tunnel.trycloudflare.com" />
      <ManualField icon={Key} label={t("phone.token")} type="password" value={token} onChange={onToken} placeholder="velmora_rt_..." />
      <button
        onClick={onConnect}
        disabled={!address.trim() || !token.trim() || testing}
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
  );
}

export function ModelAccessSection({
  options,
  choice,
  onChoose,
}: {
  options: ModelAccessOption[];
  choice: string | null;
  onChoose(id: ProviderChoice): void;
}) {
  const { t } = useTranslation("common");
  return (
    <section className="space-y-2">
      <h2 className="text-sm font-medium">{t("phone.modelAccess")}</h2>
      {options.map((o) => (
        <button
          key={o.id}
          onClick={() => onChoose(o.id)}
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
  );
}

export function HowToConnect() {
  const { t } = useTranslation("common");
  return (
    <section className="rounded-xl bg-surface-secondary p-4 text-sm">
      <h2 className="font-medium">{t("phone.howToConnect")}</h2>
      <ol className="mt-2 list-decimal space-y-1 pl-5 text-fg-secondary">
        <li>{t("phone.step1")}</li>
        <li>{t("phone.step2")}</li>
        <li>{t("phone.step3")}</li>
      </ol>
    </section>
  );
}
