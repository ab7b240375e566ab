import { AppFrame, AppProviders, NewChatFirstPaint } from "@/features/frame";

export default function MainLayout({ children }: { children: React.ReactNode }) {
  return (
    <AppProviders firstPaint={<NewChatFirstPaint />}>
      <AppFrame>{children}</AppFrame>
    </AppProviders>
  );
}
