import { AppProviders } from "@/features/frame/components/app-providers";
import { PhoneLayout } from "@/features/phone/components/phone-layout";

export default function Layout({ children }: { children: React.ReactNode }) {
  return (
    <AppProviders>
      <PhoneLayout>{children}</PhoneLayout>
    </AppProviders>
  );
}
