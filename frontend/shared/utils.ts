import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

/** Joins class names and lets a later utility class win over a conflicting earlier one. */
export function joinClassNames(...parts: ClassValue[]): string {
  return twMerge(clsx(parts));
}
