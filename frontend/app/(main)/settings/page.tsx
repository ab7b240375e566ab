import { SettingsPage } from "@/features/settings/components/settings-page";

export default function Page() {
  return <SettingsPage />;
}
