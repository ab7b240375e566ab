// The phone's model access while paired: the options the desktop's models offer, and the choice.
import { useEffect, useState } from "react";
import { getRemoteProvider, setRemoteProvider, type RemoteConnection } from "@/shared/api/remote";
import { useSettingsStore } from "@/shared/stores/settings-store";
import type { ModelRecord } from "@/shared/types";
import { modelAccessOptions, type ModelAccessOption, type ProviderChoice } from "@/features/phone/pairing";
import { readModels } from "@/features/phone/api";

const PROVIDER_MODEL: Record<ProviderChoice, string> = { chatgpt: "openai-subscription", openrouter: "openrouter" };

export function useModelAccess(connection: RemoteConnection | null) {
  const [choice, setChoice] = useState<string | null>(null);
  const [options, setOptions] = useState<ModelAccessOption[]>([]);
  const [models, setModels] = useState<ModelRecord[]>([]);

  useEffect(() => setChoice(getRemoteProvider()), []);

  useEffect(() => {
    if (!connection) return;
    let current = true;
    readModels()
      .then((list) => {
        if (!current || !Array.isArray(list)) return;
        setModels(list);
        const opts = modelAccessOptions(list);
        setOptions(opts);
        if (!getRemoteProvider() && opts.length > 0) {
          const pick = opts.some((o) => o.id === "chatgpt") ? "chatgpt" : opts[0].id;
          setRemoteProvider(pick);
          setChoice(pick);
        }
      })
      .catch(() => {});
    return () => {
      current = false;
    };
  }, [connection]);

  const choose = (id: ProviderChoice) => {
    setRemoteProvider(id);
    setChoice(id);
    const store = useSettingsStore.getState();
    store.setActiveProvider(id === "chatgpt" ? "chatgpt" : "byok");
    const first = models.find((m) => m.provider_id === PROVIDER_MODEL[id]);
    if (first) store.setSelectedModel(first.id);
  };

  return { choice, options, choose };
}
