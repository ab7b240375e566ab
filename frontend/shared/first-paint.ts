// The new-chat page's first paint comes with the document, before any script of the page has
// run: the frame's outline and the composer's field, which takes typing at once. The page takes
// the field's text over when it draws, and sends it if Enter was pressed in the meantime.
import { TITLE_BAR_HEIGHT } from "@/shared/api/endpoints";

export const FIRST_PAINT_INPUT_ID = "first-paint-input";

/**
 * Runs first in the body: in the desktop window the outline leaves room for the title bar and
 * sits under a cover of the splash's colour (the splash comes up over the page); Enter in the
 * early field is held as a send instead of a new line.
 */
export const firstPaintScript = `(function(){try{var e=document.documentElement;if("__VELMORA_INTERNALS__" in window){e.style.setProperty("--first-paint-bar","${TITLE_BAR_HEIGHT}px");e.style.setProperty("--first-paint-cover","block");}document.addEventListener("keydown",function(k){var t=k.target;if(t&&t.id===${JSON.stringify(
  FIRST_PAINT_INPUT_ID,
)}&&k.key==="Enter"&&!k.shiftKey&&!k.isComposing){k.preventDefault();t.setAttribute("data-send","1");}},true);}catch(_){}})();`;

/** What was typed into the early field (and whether Enter asked to send it); null once it is gone. */
export function takeFirstPaintInput(): { text: string; send: boolean } | null {
  if (typeof document === "undefined") return null;
  const field = document.getElementById(FIRST_PAINT_INPUT_ID) as HTMLTextAreaElement | null;
  if (!field) return null;
  return { text: field.value, send: field.getAttribute("data-send") === "1" };
}
