// The chat routes: a generation is started, edited, stopped and answered here.
import { api } from "@/shared/api/client";
import { API } from "@/shared/api/endpoints";

export interface StartAnswer {
  stream_id: string;
  session_id: string;
}

export const startPrompt = (body: object) => api.post<StartAnswer>(API.CHAT.PROMPT, body);

export const startEdit = (body: object) => api.post<StartAnswer>(API.CHAT.EDIT, body);

export const abortStream = (streamId: string) => api.post(API.CHAT.ABORT, { stream_id: streamId });

/** The user's answer to a permission request, a question or a plan of the running tool call. */
export const respondToCall = (streamId: string, callId: string, response: unknown) =>
  api.post(API.CHAT.RESPOND, { stream_id: streamId, call_id: callId, response });

/** The conversations whose generation is running now. */
export const listActiveStreams = () => api.get<{ session_id: string }[]>(API.CHAT.ACTIVE);
