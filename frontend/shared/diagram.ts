// One shared diagram renderer, loaded on first use and initialised again on every theme change.
type MermaidApi = {
  initialize(config: Record<string, unknown>): void;
  render(id: string, text: string): Promise<{ svg: string }>;
};

const THEMES: Record<"light" | "dark", Record<string, string>> = {
  light: {
    primaryColor: "#F5F5F5", primaryTextColor: "#171717", primaryBorderColor: "#E5E5E5", lineColor: "#D4D4D4",
    secondaryColor: "#EBEBEB", tertiaryColor: "#FFFFFF", textColor: "#171717", secondaryTextColor: "#525252",
    background: "#FFFFFF", mainBkg: "#F5F5F5", secondBkg: "#EBEBEB", border1: "#E5E5E5", border2: "#D4D4D4",
    nodeBorder: "#D4D4D4", clusterBkg: "#FAFAFA", clusterBorder: "#E5E5E5", classText: "#171717", labelColor: "#171717",
    attributeBackgroundColorOdd: "#FAFAFA", attributeBackgroundColorEven: "#FFFFFF",
  },
  dark: {
    primaryColor: "#2F2F2F", primaryTextColor: "#EFEFEF", primaryBorderColor: "#424242", lineColor: "#525252",
    secondaryColor: "#3D3D3D", tertiaryColor: "#212121", textColor: "#EFEFEF", secondaryTextColor: "#B4B4B4",
    background: "#212121", mainBkg: "#2F2F2F", secondBkg: "#3D3D3D", border1: "#424242", border2: "#525252",
    nodeBorder: "#525252", clusterBkg: "#2F2F2F", clusterBorder: "#424242", classText: "#EFEFEF", labelColor: "#EFEFEF",
    attributeBackgroundColorOdd: "#2F2F2F", attributeBackgroundColorEven: "#212121",
  },
};

let lib: MermaidApi | null = null;
let loading: Promise<MermaidApi> | null = null;
let ready = false;
const listeners = new Set<() => void>();

export function isReady(): boolean {
  return ready;
}

export function onReadyChange(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function initDiagrams(theme: "light" | "dark"): Promise<void> {
  loading ??= import("mermaid").then((m) => (lib = m.default as unknown as MermaidApi));
  return loading.then((m) => {
    m.initialize({ startOnLoad: false, securityLevel: "strict", theme: "base", themeVariables: THEMES[theme] });
    ready = true;
    listeners.forEach((l) => l());
  });
}

export async function renderMermaid(text: string): Promise<{ svg: string }> {
  if (!lib || !ready) throw new Error("Mermaid not initialized");
  const id = "mermaid-" + Math.random().toString(36).slice(2, 11).padEnd(9, "0");
  const { svg } = await lib.render(id, text);
  return { svg };
}
