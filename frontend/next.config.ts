import type { NextConfig } from "next";

// Static export: the desktop shell embeds frontend/out, the backend serves its phone pages.
const nextConfig: NextConfig = {
  output: "export",
  trailingSlash: false,
  images: { unoptimized: true },
  reactStrictMode: true,
  // The style sheet comes inside the document, so the first paint waits on no other request.
  experimental: { inlineCss: true },
};

export default nextConfig;
