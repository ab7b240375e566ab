// Which opened artifact a file path in an answer refers to: the whole path counts, so two files
// of the same name in different folders stay apart.
import type { Artifact } from "@/features/artifacts/artifact-store";

/** Forward slashes, no "./" segments, no repeated or trailing separators. */
export function normalisePath(path: string): string {
  const absolute = /^[\\/]/.test(path.trim());
  const parts = path
    .trim()
    .replace(/\\/g, "/")
    .split("/")
    .filter((p) => p && p !== ".");
  return (absolute ? "/" : "") + parts.join("/");
}

/**
 * The entry whose file is `path`: the same path, or an absolute one that ends with this relative
 * path at a folder boundary. A bare file name matches only itself, never a last segment.
 */
export function findByPath(artifacts: Artifact[], path: string): Artifact | undefined {
  const wanted = normalisePath(path);
  if (!wanted) return undefined;
  return artifacts.find((a) => {
    if (!a.filePath) return false;
    const have = normalisePath(a.filePath);
    return have === wanted || (!wanted.startsWith("/") && wanted.includes("/") && have.endsWith("/" + wanted));
  });
}
