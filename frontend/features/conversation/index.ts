// Where a message is shown: the new-chat and conversation pages, their header, the replies and prompt cards.
// It reads the reply being written from chat and the conversation list from sessions.
export { ConversationPage } from "./components/conversation-page";
export { ConversationView } from "./components/conversation-view";
export { NewChatPage } from "./components/new-chat-page";
