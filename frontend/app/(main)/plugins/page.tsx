import { PageTitle } from "@/shared/ui/page-title";

export default function Page() {
  return <PageTitle ns="plugins" />;
}
