"use client";
// Send, or Stop while a reply is written; it appears once there is something to send.
import { useTranslation } from "react-i18next";
import { AnimatePresence } from "motion/react";
import * as m from "motion/react-m";
import { ArrowUp, Square } from "lucide-react";
import { Button } from "@/shared/ui/button";
import { WithTooltip } from "@/shared/ui/primitives";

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
  return (
    <AnimatePresence>
      {(isGenerating || canSend) && (
        <m.div
          key="send"
          initial={{ scale: 0 }}
          animate={{ scale: 1 }}
          exit={{ scale: 0 }}
          transition={{ type: "spring", stiffness: 400, damping: 25 }}
        >
          <WithTooltip label={isGenerating ? t("stopGenerating") : t("sendMessageHint")} side="top">
            <Button variant="default" size="icon"
              data-testid={isGenerating ? "stop-button" : "send-button"}
              onClick={() => (isGenerating ? onStop() : onSend())}
              className="size-8 rounded-full"
            >
              <span className="sr-only">{isGenerating ? t("stopGenerating") : t("sendMessage")}</span>
              <m.span
                key={isGenerating ? "stop" : "send"}
                initial={{ rotate: -90, opacity: 0 }}
                animate={{ rotate: 0, opacity: 1 }}
                transition={{ duration: 0.2 }}
                className="flex"
              >
                {isGenerating ? <Square className="size-3.5 fill-current" /> : <ArrowUp className="size-4" />}
              </m.span>
            </Button>
          </WithTooltip>
        </m.div>
      )}
    </AnimatePresence>
  );
}
