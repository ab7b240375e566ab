import { PhoneNewTaskPage } from "@/features/phone/components/phone-new-task";

export default function Page() {
  return <PhoneNewTaskPage />;
}
