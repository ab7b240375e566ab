// Where a message is kept and streamed: the reply being written, the generation stream, the chat actions.
// Nothing here draws; the conversation feature shows what this keeps.
export { abortStream, listActiveStreams, startPrompt } from "./api";
export { useChatStore } from "./chat-store";
export { useConnectionStore } from "./connection-store";
export { settleStopped, useStoppedReplies } from "./stopped-replies";
export type { PendingPermission, PendingQuestion } from "./types";
export { useUpgradeStore } from "./upgrade-store";
export { useChatGeneration } from "./use-chat-generation";
