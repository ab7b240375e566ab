import { PhoneTaskListPage } from "@/features/phone";

export default function Page() {
  return <PhoneTaskListPage />;
}
