// The automations page.
export { AutomationsPage } from "./components/automations-page";
