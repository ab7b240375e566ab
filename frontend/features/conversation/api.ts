// What the reply views ask of the backend themselves.
import { api } from "@/shared/api/client";
import { API } from "@/shared/api/endpoints";

/** A Markdown artifact as PDF, made by the backend. */
export async function exportArtifactPdf(content: string, title: string): Promise<Blob> {
  const { blob } = await api.download(API.ARTIFACTS.EXPORT_PDF, { content, title });
  return blob;
}
