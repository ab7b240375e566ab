import { AppProviders } from "@/features/frame";
import { PhoneLayout } from "@/features/phone";

export default function Layout({ children }: { children: React.ReactNode }) {
  return (
    <AppProviders>
      <PhoneLayout>{children}</PhoneLayout>
    </AppProviders>
  );
}
