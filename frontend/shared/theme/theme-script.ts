// Runs first in the body so the stored theme is in place before the first paint.
export const THEME_STORAGE_KEY = "theme";
export const DEFAULT_THEME = "dark";

export const themeScript = `(function(){try{var c=localStorage.getItem(${JSON.stringify(THEME_STORAGE_KEY)})||${JSON.stringify(
  DEFAULT_THEME,
)};var r=c==="system"?(window.matchMedia("(prefers-color-scheme: dark)").matches?"dark":"light"):c;if(r!=="light"&&r!=="dark")r=${JSON.stringify(
  DEFAULT_THEME,
)};var e=document.documentElement;e.classList.remove("light","dark");e.classList.add(r);e.style.colorScheme=r;}catch(_){}})();`;
