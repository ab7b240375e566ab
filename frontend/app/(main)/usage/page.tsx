import { UsagePage } from "@/features/usage/components/usage-page";

export default function Page() {
  return <UsagePage />;
}
