import { Suspense } from "react";
import { BillingPage } from "@/features/billing/components/billing-page";

export default function Page() {
  return (
    <Suspense fallback={null}>
      <BillingPage />
    </Suspense>
  );
}
