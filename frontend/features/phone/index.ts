// The phone pages.
export { MobileTaskClient } from "./components/mobile-task-client";
export { PhoneLayout } from "./components/phone-layout";
export { PhoneNewTaskPage } from "./components/phone-new-task";
export { PhoneSettingsPage } from "./components/phone-settings-page";
export { PhoneTaskListPage } from "./components/phone-task-list";
