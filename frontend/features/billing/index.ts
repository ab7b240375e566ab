// The billing page.
export { BillingPage } from "./components/billing-page";
