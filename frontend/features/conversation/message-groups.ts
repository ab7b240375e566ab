// Groups stored messages for drawing: runs of assistant messages become one reply.
import type { MessageRecord } from "@/shared/types";
import type { PartData } from "@/shared/message-parts";

export type Entry =
  | { kind: "user"; message: MessageRecord }
  | { kind: "assistant"; message: MessageRecord; parts: PartData[]; ids: string[] };

export function groupMessages(messages: MessageRecord[]): Entry[] {
  const out: Entry[] = [];
  let group: Extract<Entry, { kind: "assistant" }> | null = null;
  for (const m of messages) {
    if (m.data.role === "assistant") {
      const parts = m.parts.map((p) => p.data as PartData);
      if (group) {
        group.parts = [...group.parts, ...parts];
        group.ids = [...group.ids, m.id];
      } else {
        group = { kind: "assistant", message: m, parts, ids: [m.id] };
        out.push(group);
      }
      continue;
    }
    if (m.data.system) continue;
    group = null;
    out.push({ kind: "user", message: m });
  }
  return out;
}

export const userText = (m: MessageRecord) =>
  m.parts
    .filter((p) => p.data.type === "text")
    .map((p) => String(p.data.text ?? ""))
    .join("\n");

/**
 * The pending prompt bubble shows until the stored list holds a user message with that text
 * that was not stored yet when the prompt was sent (`knownIds`), so sending the same text again
 * keeps the bubble until its own copy arrives.
 */
export function showPendingBubble(pending: string | null, messages: MessageRecord[], knownIds?: readonly string[] | null): boolean {
  if (!pending) return false;
  const known = new Set(knownIds ?? []);
  return !messages.some(
    (m) => m.data.role === "user" && !known.has(m.id) && m.parts.some((p) => p.data.type === "text" && p.data.text === pending),
  );
}
