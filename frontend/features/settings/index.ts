// The settings page.
export { SettingsPage } from "./components/settings-page";
