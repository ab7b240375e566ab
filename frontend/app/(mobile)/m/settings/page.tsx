import { PhoneSettingsPage } from "@/features/phone/components/phone-settings-page";

export default function Page() {
  return <PhoneSettingsPage />;
}
