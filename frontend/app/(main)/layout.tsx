import { AppProviders } from "@/components/providers/app-providers";
import { AppFrame } from "@/components/frame/app-frame";

export default function MainLayout({ children }: { children: React.ReactNode }) {
  return (
    <AppProviders>
      <AppFrame>{children}</AppFrame>
    </AppProviders>
  );
}
