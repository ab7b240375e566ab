// The interface language in force, read by the API client without pulling in the tables.
import type { i18n as I18n } from "i18next";

let active: I18n | null = null;

export function setActiveI18n(instance: I18n): void {
  active = instance;
}

export function currentLanguage(): string {
  return active?.language || "";
}
