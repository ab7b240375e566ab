// The remote access section of the settings page.
export { RemoteAccessSection } from "./components/remote-access-section";
