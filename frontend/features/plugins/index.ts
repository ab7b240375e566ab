// The plugins, skills and connectors page.
export { PluginsPage } from "./components/plugins-page";
