// Translation set-up: English and Chinese tables built in, language from storage or the
// browser, resolved to one of the two and stored back under `velmora-language`.
import i18next, { type i18n as I18n } from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next } from "react-i18next";
import en from "@/shared/i18n/locales/en";
import zh from "@/shared/i18n/locales/zh";
import { INTERFACE_LANGUAGES, resolveLanguage, setActiveI18n } from "@/shared/i18n/language";

export const LANGUAGE_STORAGE_KEY = "velmora-language";
export const NAMESPACES = ["common", "chat", "settings", "billing", "usage", "plugins", "automations"] as const;
export type Namespace = (typeof NAMESPACES)[number];

export const resources = { en, zh };

/** A new, initialised translation instance (the page keeps one, see `setupI18n`). */
export function createI18n(): I18n {
  const instance = i18next.createInstance();
  void instance
    .use(LanguageDetector)
    .use(initReactI18next)
    .init({
      resources,
      fallbackLng: "en",
      // Any other code given to changeLanguage resolves to one of these.
      supportedLngs: [...INTERFACE_LANGUAGES],
      ns: [...NAMESPACES],
      defaultNS: "common",
      interpolation: { escapeValue: false },
      returnNull: false,
      initAsync: false,
      detection: {
        order: ["localStorage", "navigator"],
        lookupLocalStorage: LANGUAGE_STORAGE_KEY,
        caches: ["localStorage"],
        // A stored or browser tag counts as the language it resolves to, so a stored "C" or
        // "zh-CN" is written back as "en" or "zh".
        convertDetectedLanguage: resolveLanguage,
      },
      react: { useSuspense: false },
    });
  return instance;
}

let page: I18n | null = null;

/** The page's translation instance, set up on first use. */
export function setupI18n(): I18n {
  if (!page) {
    page = createI18n();
    setActiveI18n(page);
  }
  return page;
}

/** Switches the language for every view and stores the choice. */
export function changeLanguage(code: string): Promise<unknown> {
  return setupI18n().changeLanguage(resolveLanguage(code));
}

/** A text outside React (toasts, notifications): "namespace:key" in the current language. */
export function translate(key: string, options?: Record<string, unknown>): string {
  return String(setupI18n().t(key, options));
}
