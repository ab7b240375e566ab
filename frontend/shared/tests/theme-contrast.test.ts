import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

// The theme's tokens as the style sheet defines them, light (:root) and dark (.dark).
const css = readFileSync(path.resolve(import.meta.dirname, "../../app/globals.css"), "utf8");
function tokens(selector: string): Record<string, string> {
  const start = css.indexOf(`${selector} {`);
  const block = css.slice(start, css.indexOf("}", start));
  return Object.fromEntries([...block.matchAll(/--([a-z0-9-]+):\s*(#[0-9a-f]{3,8})\s*;/gi)].map((m) => [m[1], m[2]]));
}
const themes = {
  light: { ...tokens("@theme static"), ...tokens(":root") },
  dark: { ...tokens("@theme static"), ...tokens(":root"), ...tokens(".dark") },
};

function luminance(hex: string): number {
  const h = hex.slice(1);
  const full = h.length === 3 ? [...h].map((c) => c + c).join("") : h.slice(0, 6);
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16) / 255);
  const lin = (c: number) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
const contrast = (a: string, b: string) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

const surfaces = ["surface-primary", "surface-secondary", "surface-tertiary", "surface-chat", "sidebar-bg", "sidebar-hover", "sidebar-active", "user-bubble-bg"];
const textCases = ["text-primary", "text-secondary", "text-tertiary"].flatMap((text) =>
  surfaces.flatMap((surface) => (["light", "dark"] as const).map((theme) => [theme, text, surface] as const)),
);

describe("theme contrast", () => {
  it.each(textCases)("%s: %s on %s reads at 4.5:1 or more", (theme, text, surface) => {
    const t = themes[theme];
    expect(contrast(t[text], t[surface])).toBeGreaterThanOrEqual(4.5);
  });

  // Incoming money and success lines are text in the success colour.
  it.each((["light", "dark"] as const).flatMap((theme) => ["surface-primary", "surface-secondary"].map((surface) => [theme, surface] as const)))(
    "%s: success text on %s reads at 4.5:1 or more",
    (theme, surface) => {
      const t = themes[theme];
      expect(contrast(t["color-success"], t[surface])).toBeGreaterThanOrEqual(4.5);
    },
  );

  it.each([
    ["light", "user-bubble-border", "surface-chat"],
    ["dark", "user-bubble-border", "surface-chat"],
    ["light", "ring", "surface-primary"],
    ["dark", "ring", "surface-primary"],
  ] as const)("%s: %s stands out from %s at 3:1 or more", (theme, edge, surface) => {
    const t = themes[theme];
    expect(contrast(t[edge], t[surface])).toBeGreaterThanOrEqual(3);
  });

  it.each(["light", "dark"] as const)("%s: the sidebar is not the page's colour", (theme) => {
    const t = themes[theme];
    expect(t["sidebar-bg"]).not.toBe(t["surface-chat"]);
    expect(t["sidebar-bg"]).not.toBe(t["surface-primary"]);
  });
});
