// Which models the picker offers, which one it takes by default and what its button reads; the
// rest of the picker's rules (scores, groups, search) load with its list, see model-picker.ts.
import type { ModelRecord } from "@/shared/types";

export const isFreeModel = (m: ModelRecord) => (m.pricing?.prompt ?? 0) === 0 && (m.pricing?.completion ?? 0) === 0;

export function pickerModels(models: ModelRecord[]): ModelRecord[] {
  return models.filter((m) => m.id !== "openrouter/auto" && m.name.trim().toLowerCase() !== "free models router");
}

export function defaultModelId(models: ModelRecord[], provider: string | null): string | null {
  if (models.length === 0) return null;
  if (provider === "velmora" || provider === "byok") {
    if (models.some((m) => m.id === "velmora/best-free")) return "velmora/best-free";
    return (models.find(isFreeModel) ?? models[0]).id;
  }
  if (provider === "chatgpt") {
    if (models.some((m) => m.id === "openai-subscription/gpt-5.4")) return "openai-subscription/gpt-5.4";
  }
  return models[0].id;
}

export function triggerLabel(models: ModelRecord[], selected: string | null): string {
  if (!selected) return "...";
  const m = models.find((x) => x.id === selected);
  if (m) return m.name;
  const i = selected.lastIndexOf("/");
  return i >= 0 ? selected.slice(i + 1) : selected;
}
