// Translation set-up: English and Chinese tables, language from storage or the browser, resolved
// to one of the two and stored back under `velmora-language`. A page loads the table of its
// language only (each is a chunk of its own); switching loads the other before it takes effect.
import i18next, { type i18n as I18n, type Resource } from "i18next";
import { initReactI18next } from "react-i18next";
import type { Resources } from "@/shared/i18n/locales/en";
import { INTERFACE_LANGUAGES, resolveLanguage, setActiveI18n, type InterfaceLanguage } from "@/shared/i18n/language";

export const LANGUAGE_STORAGE_KEY = "velmora-language";
export const NAMESPACES = ["common", "chat", "settings", "billing", "usage", "plugins", "automations"] as const;
export type Namespace = (typeof NAMESPACES)[number];

const TABLES: Record<InterfaceLanguage, () => Promise<{ default: Resources }>> = {
  en: () => import("@/shared/i18n/locales/en"),
  zh: () => import("@/shared/i18n/locales/zh"),
};

// A tag that cannot break out of an attribute or a path; others (a stored "<b>x</b>") are ignored.
const safeTag = (tag: string) =>
  /^[A-Za-z0-9_@.-]{1,128}$/.test(tag) && !tag.includes("..") && !["__proto__", "constructor", "prototype"].includes(tag);

/**
 * The stored language, then the browser's, each counted as the language it resolves to (so a
 * stored "C" or "zh-CN" is written back as "en" or "zh"); the choice is stored.
 */
const languageDetector = {
  type: "languageDetector" as const,
  detect(): string[] {
    const found: string[] = [];
    try {
      const stored = localStorage.getItem(LANGUAGE_STORAGE_KEY);
      if (stored) found.push(stored);
    } catch {
      // no storage: the browser's language decides
    }
    if (typeof navigator !== "undefined") {
      for (const tag of navigator.languages ?? []) found.push(tag);
      if (navigator.language) found.push(navigator.language);
    }
    return found.filter(safeTag).map(resolveLanguage);
  },
  cacheUserLanguage(lng: string) {
    try {
      localStorage.setItem(LANGUAGE_STORAGE_KEY, lng);
    } catch {
      // not kept
    }
  },
};

const hasTable = (instance: I18n, lng: InterfaceLanguage) => instance.hasResourceBundle(lng, "common");

/** Puts a language's table into an instance, loading it first unless it is there already. */
export function loadLanguage(instance: I18n, code: string): Promise<void> {
  const lng = resolveLanguage(code);
  if (hasTable(instance, lng)) return Promise.resolve();
  return TABLES[lng]().then(({ default: table }) => {
    for (const [ns, texts] of Object.entries(table)) instance.addResourceBundle(lng, ns, texts, true, true);
  });
}

/**
 * A new, initialised translation instance (the page keeps one, see `setupI18n`) holding the
 * tables given; others are loaded when the instance switches to their language, before the switch.
 */
export function createI18n(resources: Resource = {}): I18n {
  const instance = i18next.createInstance();
  void instance
    .use(languageDetector)
    .use(initReactI18next)
    .init({
      resources,
      partialBundledLanguages: true,
      fallbackLng: "en",
      // Any other code given to changeLanguage resolves to one of these.
      supportedLngs: [...INTERFACE_LANGUAGES],
      ns: [...NAMESPACES],
      defaultNS: "common",
      interpolation: { escapeValue: false },
      returnNull: false,
      initAsync: false,
      // Views drawn before their table arrived (the last-resort error page) draw again with it.
      react: { useSuspense: false, bindI18nStore: "added" },
    });
  const change = instance.changeLanguage.bind(instance);
  instance.changeLanguage = ((code?: string, callback?: Parameters<I18n["changeLanguage"]>[1]) => {
    if (!code || hasTable(instance, resolveLanguage(code))) return change(code, callback);
    return loadLanguage(instance, code).then(() => change(code, callback));
  }) as I18n["changeLanguage"];
  return instance;
}

let page: I18n | null = null;
let pageReady: Promise<void> | null = null;

/** The page's translation instance, set up on first use; its language's table starts loading. */
export function setupI18n(): I18n {
  if (!page) {
    page = createI18n();
    setActiveI18n(page);
    pageReady = loadLanguage(page, page.language);
  }
  return page;
}

/** Settles once the page's first language has its table. */
export function whenI18nReady(): Promise<void> {
  setupI18n();
  return pageReady!;
}

/** Switches the language for every view and stores the choice. */
export function changeLanguage(code: string): Promise<unknown> {
  return setupI18n().changeLanguage(resolveLanguage(code));
}

/** A text outside React (toasts, notifications): "namespace:key" in the current language. */
export function translate(key: string, options?: Record<string, unknown>): string {
  return String(setupI18n().t(key, options));
}
