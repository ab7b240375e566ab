import { AppProviders } from "@/features/frame/components/app-providers";
import { AppFrame } from "@/features/frame/components/app-frame";

export default function MainLayout({ children }: { children: React.ReactNode }) {
  return (
    <AppProviders>
      <AppFrame>{children}</AppFrame>
    </AppProviders>
  );
}
