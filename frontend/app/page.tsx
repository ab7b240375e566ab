"use client";
import { useEffect } from "react";
import { useRouter } from "next/navigation";

/** `/` forwards to a new chat without leaving a history entry behind. */
export default function RootPage() {
  const router = useRouter();
  useEffect(() => {
    router.replace("/c/new");
  }, [router]);
  return null;
}
