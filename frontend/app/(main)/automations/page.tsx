import { AutomationsPage } from "@/features/automations/components/automations-page";

export default function Page() {
  return <AutomationsPage />;
}
