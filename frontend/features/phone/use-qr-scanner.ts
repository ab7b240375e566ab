// The camera's QR scan of a pairing code, frame by frame, until a code reads as a pairing payload.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "@/shared/ui/toast";
import { parsePairingPayload } from "@/shared/api/remote";

interface BarcodeDetectorLike {
  detect(source: CanvasImageSource): Promise<{ rawValue: string }[]>;
}
type BarcodeDetectorCtor = new (options: { formats: string[] }) => BarcodeDetectorLike;

export function useQrScanner(onFound: (url: string, token: string) => void) {
  const { t } = useTranslation("common");
  const [scanning, setScanning] = useState(false);
  const video = useRef<HTMLVideoElement>(null);
  const stream = useRef<MediaStream | null>(null);
  const scanningRef = useRef(false);

  const stopScan = useCallback(() => {
    scanningRef.current = false;
    setScanning(false);
    stream.current?.getTracks().forEach((t) => t.stop());
    stream.current = null;
  }, []);

  useEffect(() => () => stopScan(), [stopScan]);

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
          onFound(found.url, found.token);
          return;
        }
      } catch {
        // the next frame tries again
      }
      requestAnimationFrame(() => void frame());
    };
    requestAnimationFrame(() => void frame());
  };

  return { video, scanning, openCamera, stopScan };
}
