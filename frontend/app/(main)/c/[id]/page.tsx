import { Suspense } from "react";
import { ConversationPage } from "@/features/conversation";

// One static page for every conversation; the id travels in the query.
export const dynamicParams = false;
export function generateStaticParams() {
  return [{ id: "_" }];
}

export default async function Page({ params }: { params: Promise<{ id: string }> }) {
  const { id } = await params;
  return (
    <Suspense fallback={null}>
      <ConversationPage pathId={id} />
    </Suspense>
  );
}
