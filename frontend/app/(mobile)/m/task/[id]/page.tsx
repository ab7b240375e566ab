import { Suspense } from "react";
import { MobileTaskClient } from "@/features/phone";

// One static page for every task; the id travels in the query.
export const dynamicParams = false;
export function generateStaticParams() {
  return [{ id: "_" }];
}

export default async function Page({ params }: { params: Promise<{ id: string }> }) {
  const { id } = await params;
  return (
    <Suspense fallback={null}>
      <MobileTaskClient pathId={id} />
    </Suspense>
  );
}
