export const dynamicParams = false;
export function generateStaticParams() {
  return [{ id: "_" }];
}

export default function Page() {
  return <h1 className="px-4 py-6 text-xl font-semibold">Task</h1>;
}
