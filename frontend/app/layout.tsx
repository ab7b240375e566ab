import type { Metadata, Viewport } from "next";
import "@fontsource-variable/inter/wght.css";
import "@fontsource-variable/jetbrains-mono/wght.css";
import "./globals.css";
import { themeScript } from "@/shared/theme/theme-script";
import { firstPaintScript } from "@/shared/first-paint";

export const metadata: Metadata = {
  title: "Velmora",
  description: "Your local AI assistant — private, powerful, personal",
  manifest: "/manifest.json",
  icons: { icon: "/favicon.svg" },
};

export const viewport: Viewport = { width: "device-width", initialScale: 1 };

export default function RootLayout({ children }: { children: React.ReactNode }) {
  return (
    <html lang="en" suppressHydrationWarning>
      <body className="font-sans antialiased">
        <script dangerouslySetInnerHTML={{ __html: themeScript }} />
        <script dangerouslySetInnerHTML={{ __html: firstPaintScript }} />
        {children}
      </body>
    </html>
  );
}
