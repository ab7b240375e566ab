// Translation set-up: English and Chinese tables built in, language from storage or the
// browser, stored back under `velmora-language`.
import i18n from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next } from "react-i18next";
import en from "./locales/en";
import zh from "./locales/zh";

export const LANGUAGE_STORAGE_KEY = "velmora-language";
export const NAMESPACES = ["common", "chat", "settings", "billing", "usage", "plugins", "automations"] as const;
export type Namespace = (typeof NAMESPACES)[number];

export const resources = { en, zh };

export function setupI18n(): typeof i18n {
  if (i18n.isInitialized) return i18n;
  void i18n
    .use(LanguageDetector)
    .use(initReactI18next)
    .init({
      resources,
      fallbackLng: "en",
      ns: [...NAMESPACES],
      defaultNS: "common",
      interpolation: { escapeValue: false },
      returnNull: false,
      initAsync: false,
      detection: {
        order: ["localStorage", "navigator"],
        lookupLocalStorage: LANGUAGE_STORAGE_KEY,
        caches: ["localStorage"],
      },
      react: { useSuspense: false },
    });
  return i18n;
}

/** Switches the language for every view and stores the choice. */
export function changeLanguage(code: string): Promise<unknown> {
  return i18n.changeLanguage(code);
}

export default i18n;
