// Pairing a phone and keeping its model access in line with what the desktop offers.
import { readModels, readProviderInfo } from "@/features/phone/api";
import { getRemoteConnection, getRemoteProvider, probeRemote, setRemoteProvider } from "@/shared/api/remote";
import { useSettingsStore, type ActiveProvider } from "@/shared/stores/settings-store";
import type { ModelRecord } from "@/shared/types";

export type ProviderChoice = "chatgpt" | "openrouter";

export const PROVIDER_MAP: Record<string, { active: ActiveProvider; modelProvider: string | null }> = {
  chatgpt: { active: "chatgpt", modelProvider: "openai-subscription" },
  openrouter: { active: "byok", modelProvider: "openrouter" },
};

function mapped(choice: string) {
  return PROVIDER_MAP[choice] ?? { active: "byok" as ActiveProvider, modelProvider: null };
}

export const CONNECTION_TEST_TIMEOUT_MS = 10_000;

/** A failed test's reason names its text (`phone.<reason>` in the translation tables). */
export type TestOutcome = { ok: true } | { ok: false; reason: "unreachable" | "invalidToken" | "connectionFailed" };

/**
 * Proves the address and the token together: the route sits behind the remote-access guard, so
 * a wrong token is refused here and not only at the next call.
 */
export async function testConnection(address: string, token: string): Promise<TestOutcome> {
  const status = await probeRemote(address, token, CONNECTION_TEST_TIMEOUT_MS);
  if (status === null) return { ok: false, reason: "unreachable" };
  if (status >= 200 && status < 300) return { ok: true };
  if (status === 401 || status === 403) return { ok: false, reason: "invalidToken" };
  return { ok: false, reason: "connectionFailed" };
}

/** The phone's model access follows the stored choice (asked of the desktop when there is none). */
export async function alignPhoneProvider(): Promise<void> {
  if (!getRemoteConnection()) return;
  let choice = getRemoteProvider();
  if (!choice) {
    try {
      const info = await readProviderInfo();
      if (info?.primary) {
        choice = info.primary;
        setRemoteProvider(choice);
      }
    } catch {
      // no choice then
    }
  }
  if (!choice) return;
  const target = mapped(choice);
  const store = useSettingsStore.getState();
  if (store.activeProvider !== target.active) store.setActiveProvider(target.active);
  const selected = useSettingsStore.getState().selectedModel;
  if (selected && !target.modelProvider) return;
  let models: ModelRecord[];
  try {
    models = await readModels();
  } catch {
    return;
  }
  if (!Array.isArray(models)) return;
  const first = models.find((m) => m.provider_id === target.modelProvider);
  if (selected) {
    const current = models.find((m) => m.id === selected);
    if ((!current || current.provider_id !== target.modelProvider) && first) store.setSelectedModel(first.id);
  } else if (first) {
    store.setSelectedModel(first.id);
  }
}

export interface ModelAccessOption {
  id: ProviderChoice;
  count: number;
}

export function modelAccessOptions(models: ModelRecord[]): ModelAccessOption[] {
  const options: ModelAccessOption[] = [];
  const chatgpt = models.filter((m) => m.provider_id === "openai-subscription").length;
  const openrouter = models.filter((m) => m.provider_id === "openrouter").length;
  if (chatgpt > 0) options.push({ id: "chatgpt", count: chatgpt });
  if (openrouter > 0) options.push({ id: "openrouter", count: openrouter });
  return options;
}
