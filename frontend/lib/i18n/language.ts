// The interface language in force, read by the API client without pulling in the whole set-up.
import i18n from "i18next";

export function currentLanguage(): string {
  return i18n.language || "";
}
