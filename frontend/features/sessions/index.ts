// The conversations that exist: the sidebar, its conversation list and the session calls.
export { exportSessionPdf, listSessions } from "./api";
export { Sidebar, SidebarSheet } from "./components/sidebar";
export { useSidebarStore } from "./sidebar-store";
export { mainMargins, titleBarText } from "./sidebar-utils";
