// The text of a workspace file for its preview.
import { api } from "@/shared/api/client";
import { API } from "@/shared/api/endpoints";

export async function fileText(path: string): Promise<string> {
  const answer = await api.post<{ content?: string }>(API.FILES.CONTENT, { path });
  return typeof answer?.content === "string" ? answer.content : "";
}
