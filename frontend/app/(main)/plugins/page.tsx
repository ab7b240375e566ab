import { PluginsPage } from "@/features/plugins";

export default function Page() {
  return <PluginsPage />;
}
