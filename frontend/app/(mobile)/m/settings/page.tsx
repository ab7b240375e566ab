import { PhoneSettingsPage } from "@/features/phone";

export default function Page() {
  return <PhoneSettingsPage />;
}
