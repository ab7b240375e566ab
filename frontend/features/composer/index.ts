// The prompt composer and its attachments.
export { AttachmentChip } from "./components/attachment-chip";
export { Composer } from "./components/composer";
export { folderLabel } from "./composer-utils";
