// The usage page.
export { UsagePage } from "./components/usage-page";
