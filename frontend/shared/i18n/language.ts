// The interface language in force, read by the API client without pulling in the tables.
import type { i18n as I18n } from "i18next";

export type InterfaceLanguage = "en" | "zh";
export const INTERFACE_LANGUAGES: readonly InterfaceLanguage[] = ["en", "zh"];

let active: I18n | null = null;

export function setActiveI18n(instance: I18n): void {
  active = instance;
}

/**
 * The interface language for a browser or stored language tag: any Chinese tag reads as "zh",
 * everything else as "en", also what no formatter accepts (WebKit reports "C" under a C locale).
 */
export function resolveLanguage(tag: string | null | undefined): InterfaceLanguage {
  return typeof tag === "string" && /^\s*zh(?:[-_]|\s*$)/i.test(tag) ? "zh" : "en";
}

/** The language in force; numbers, dates and amounts are formatted with it too. */
export function currentLanguage(): InterfaceLanguage {
  return resolveLanguage(active?.language);
}
