import { PhoneNewTaskPage } from "@/features/phone";

export default function Page() {
  return <PhoneNewTaskPage />;
}
