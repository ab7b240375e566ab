import { PhoneTaskListPage } from "@/features/phone/components/phone-task-list";

export default function Page() {
  return <PhoneTaskListPage />;
}
