// The application frame around every desktop page, and the providers under it.
export { AppFrame } from "./components/app-frame";
export { AppProviders } from "./components/app-providers";
