// Replies the user stopped, so the stored reply can say so: the backend stores a stopped reply
// like a finished one. Kept for the page's life, by conversation and reply id.
import { create } from "zustand";

interface StoppedReplies {
  /** conversations whose current reply was stopped and has not been matched to its stored id yet */
  waiting: Record<string, true>;
  /** stored reply ids (the first message id of the reply) that were stopped */
  ids: Record<string, true>;
}

export const useStoppedReplies = create<StoppedReplies>()(() => ({ waiting: {}, ids: {} }));

export function markStopped(sessionId: string | null | undefined): void {
  if (!sessionId) return;
  useStoppedReplies.setState((s) => ({ waiting: { ...s.waiting, [sessionId]: true } }));
}

/** Gives the waiting mark of a conversation to its last stored reply (none: nothing was stored). */
export function settleStopped(sessionId: string, lastReplyId: string | null): void {
  const s = useStoppedReplies.getState();
  if (!s.waiting[sessionId]) return;
  const waiting = { ...s.waiting };
  delete waiting[sessionId];
  useStoppedReplies.setState({ waiting, ids: lastReplyId ? { ...s.ids, [lastReplyId]: true } : s.ids });
}
