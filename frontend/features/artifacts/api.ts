// A workspace file for its preview, as text or as bytes, and a Markdown document as PDF.
import { api } from "@/shared/api/client";
import { API } from "@/shared/api/endpoints";

export async function fileText(path: string): Promise<string> {
  const answer = await api.post<{ content?: string }>(API.FILES.CONTENT, { path });
  return typeof answer?.content === "string" ? answer.content : "";
}

/**
 * A Markdown document as PDF, made by the backend. Sent once (no resend on a network failure:
 * the caller falls back to the Markdown file at once); a phone sends its stored token.
 */
export async function exportMarkdownPdf(content: string, title: string): Promise<Blob> {
  const { blob } = await api.download(API.ARTIFACTS.EXPORT_PDF, { content, title }, { resend: false });
  return blob;
}

/** A workspace file's bytes, base64-encoded, with its name. */
export const fileBytes = (path: string) =>
  api.post<{ content_base64?: string; name?: string }>(API.FILES.CONTENT_BINARY, { path });
