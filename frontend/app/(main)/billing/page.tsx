import { Suspense } from "react";
import { BillingPage } from "@/features/billing";

export default function Page() {
  return (
    <Suspense fallback={null}>
      <BillingPage />
    </Suspense>
  );
}
