// The application frame around every desktop page, and the providers under it.
export { AppFrame } from "./components/app-frame";
export { AppProviders } from "./components/app-providers";
export { ErrorView } from "./components/error-view";
export { NewChatFirstPaint } from "./components/first-paint";
