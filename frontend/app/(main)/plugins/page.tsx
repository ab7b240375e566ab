import { PluginsPage } from "@/features/plugins/components/plugins-page";

export default function Page() {
  return <PluginsPage />;
}
