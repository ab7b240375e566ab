// The first-start overlay.
export { OnboardingGate } from "./components/onboarding-gate";
