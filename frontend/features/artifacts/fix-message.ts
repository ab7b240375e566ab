// The text that asks the assistant to repair an artifact that failed to render.
export function fixMessage(error: string, artifactType?: string, artifactTitle?: string): string {
  const what = (artifactType || "artifact") + (artifactTitle ? ` "${artifactTitle}"` : "");
  return `The ${what} failed to render.\nError:\n\`\`\`\n${error}\n\`\`\`\nPlease fix this error.`;
}
