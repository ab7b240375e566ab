import { AutomationsPage } from "@/features/automations";

export default function Page() {
  return <AutomationsPage />;
}
