// Follows the generation with stream id S: one client, resumed across views, paused while the
// desktop shell restarts the backend, finished when the stream goes idle or is lost.
import { toast } from "@/shared/ui/toast";
import { IS_DESKTOP, desktopAPI } from "@/shared/desktop";
import { getApiBaseUrl } from "@/shared/api/client";
import { isRemoteMode } from "@/shared/api/remote";
import { API } from "@/shared/api/endpoints";
import { ChatStreamClient } from "@/features/chat/chat-stream-client";
import { useConnectionStore } from "@/features/chat/connection-store";
import { useChatStore } from "@/features/chat/chat-store";
import { TextPacer } from "@/features/chat/text-pacer";
import { attachGenerationHandlers, finishStream, streamSession } from "@/features/chat/stream-events";

export const IDLE_CHECK_MS = 15_000;
export const IDLE_LIMIT_MS = 60_000;

/** Starts following stream `streamId`; gives the function that ends the subscription. */
export function subscribeToStream(streamId: string): () => void {
  let ended = false;
  let teardown: (() => void) | null = null;

  const start = () => {
    if (ended) return;
    if (streamSession.lastStreamId !== streamId) {
      streamSession.lastStreamId = streamId;
      streamSession.lastEventId = 0;
    }
    const startedAt = Date.now();
    const pacer = new TextPacer((text) => useChatStore.getState().appendReasoningDelta(text));
    const client = new ChatStreamClient({
      url: "",
      urlProvider: () => API.CHAT.STREAM(streamId),
      initialLastEventId: streamSession.lastEventId,
      onEvent: () => {
        streamSession.lastEventTime = Date.now();
      },
      onStatusChange: (status) => {
        useConnectionStore.getState().setStatus(status);
        if (status === "disconnected") {
          toast.error("Connection lost. Response may be incomplete.");
          void finishStream();
        }
      },
    });
    const cancelSafety = attachGenerationHandlers({ client, pacer });
    client.connect();

    const unsubscribers: (() => void)[] = [];
    if (IS_DESKTOP) {
      unsubscribers.push(desktopAPI.onBackendRestarting(() => client.pauseReconnect()));
      unsubscribers.push(desktopAPI.onBackendRestart(() => client.resumeReconnect()));
    }

    const idleCheck = setInterval(() => {
      if (!useChatStore.getState().isGenerating) {
        clearInterval(idleCheck);
        return;
      }
      const since = Math.max(startedAt, streamSession.lastEventTime);
      if (Date.now() - since > IDLE_LIMIT_MS) {
        console.warn("SSE idle recovery: no events for 60s, forcing finishGeneration");
        clearInterval(idleCheck);
        pacer.flush();
        void finishStream().then(() => client.close());
      }
    }, IDLE_CHECK_MS);

    const onVisibility = () => {
      if (!useChatStore.getState().isGenerating) return;
      if (document.visibilityState === "visible") {
        client.resumeReconnect();
        client.checkHealth();
      } else if (isRemoteMode()) {
        client.pauseReconnect();
      }
    };
    document.addEventListener("visibilitychange", onVisibility);

    teardown = () => {
      clearInterval(idleCheck);
      document.removeEventListener("visibilitychange", onVisibility);
      for (const u of unsubscribers) u();
      cancelSafety();
      if (useChatStore.getState().isGenerating) pacer.flush();
      pacer.dispose();
      client.close();
      if (!useChatStore.getState().isGenerating) useConnectionStore.getState().setStatus("idle");
    };
  };

  if (IS_DESKTOP) {
    getApiBaseUrl().then(start, (err) => {
      console.error("[stream] backend address unknown:", err);
      start();
    });
  } else {
    start();
  }

  return () => {
    ended = true;
    teardown?.();
    teardown = null;
  };
}
