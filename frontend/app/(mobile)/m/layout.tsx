import { AppProviders } from "@/features/frame/components/app-providers";

export default function PhoneLayout({ children }: { children: React.ReactNode }) {
  return (
    <AppProviders>
      <div className="flex min-h-dvh flex-col bg-surface-primary" data-testid="phone-frame">
        {children}
      </div>
    </AppProviders>
  );
}
