"use client";
// Send, or Stop while a reply is written; it appears once there is something to send.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { ArrowUp, Square } from "lucide-react";
import { Button } from "@/shared/ui/button";
import { WithTooltip } from "@/shared/ui/primitives";

// How long the button takes to shrink away (the pop-out animation in globals.css).
const LEAVE_MS = 150;

export function SendButton({
  isGenerating,
  canSend,
  onSend,
  onStop,
}: {
  isGenerating: boolean;
  canSend: boolean;
  onSend(): void;
  onStop(): void;
}) {
  const { t } = useTranslation("chat");
  const shown = isGenerating || canSend;
  // While it shrinks away it keeps showing what it was (Stop after a reply, Send after clearing).
  const [was, setWas] = useState({ shown, generating: isGenerating });
  const [leaving, setLeaving] = useState(false);
  if (shown !== was.shown || (shown && isGenerating !== was.generating)) {
    setWas({ shown, generating: shown ? isGenerating : was.generating });
    setLeaving(!shown);
  }
  useEffect(() => {
    if (!leaving) return;
    const id = setTimeout(() => setLeaving(false), LEAVE_MS);
    return () => clearTimeout(id);
  }, [leaving]);
  if (!shown && !leaving) return null;
  const generating = shown ? isGenerating : was.generating;
  return (
    <div className={shown ? "animate-pop-in" : "animate-pop-out"}>
      <WithTooltip label={generating ? t("stopGenerating") : t("sendMessageHint")} side="top">
        <Button variant="default" size="icon"
          data-testid={generating ? "stop-button" : "send-button"}
          onClick={() => (generating ? onStop() : onSend())}
          className="size-8 rounded-full"
        >
          <span className="sr-only">{generating ? t("stopGenerating") : t("sendMessage")}</span>
          <span key={generating ? "stop" : "send"} className="animate-turn-in flex">
            {generating ? <Square className="size-3.5 fill-current" /> : <ArrowUp className="size-4" />}
          </span>
        </Button>
      </WithTooltip>
    </div>
  );
}
