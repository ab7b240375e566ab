import { AppFrame, AppProviders } from "@/features/frame";

export default function MainLayout({ children }: { children: React.ReactNode }) {
  return (
    <AppProviders>
      <AppFrame>{children}</AppFrame>
    </AppProviders>
  );
}
