import { AppProviders } from "@/components/providers/app-providers";

export default function MainLayout({ children }: { children: React.ReactNode }) {
  return (
    <AppProviders>
      <div className="flex h-dvh w-full overflow-hidden bg-[var(--surface-primary)]" data-testid="app-frame">
        <main className="relative flex min-w-0 flex-1 flex-col overflow-hidden">{children}</main>
      </div>
    </AppProviders>
  );
}
