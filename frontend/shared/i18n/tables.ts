// Every table at once, for code that reads both languages side by side; pages load theirs through
// `loadLanguage` instead.
import en from "@/shared/i18n/locales/en";
import zh from "@/shared/i18n/locales/zh";

export const resources = { en, zh };
