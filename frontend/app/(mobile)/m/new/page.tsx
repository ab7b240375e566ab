export default function Page() {
  return <h1 className="px-4 py-6 text-xl font-semibold">New task</h1>;
}
