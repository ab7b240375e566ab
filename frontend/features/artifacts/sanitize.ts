// Markup made from a document's content enters the page only without scripts, event-handler
// attributes or script addresses; text, tables (merged cells), styles, pictures and plain links stay.
import DOMPurify from "dompurify";

const OPTIONS = {
  FORBID_TAGS: ["script", "iframe", "object", "embed", "form", "base", "meta", "link"],
  ADD_ATTR: ["colspan", "rowspan", "target"],
};

export function sanitizeMarkup(html: string): string {
  return DOMPurify.sanitize(html, OPTIONS) as string;
}

/** Cleans a rendered element tree where it stands (it must not yet be in the document). */
export function sanitizeTree(root: HTMLElement): void {
  DOMPurify.sanitize(root, { ...OPTIONS, IN_PLACE: true });
}

const ACTIVE_TAGS = new Set(["SCRIPT", "IFRAME", "OBJECT", "EMBED", "FORM", "BASE", "META", "LINK", "FRAME"]);
const ADDRESS_ATTRS = new Set(["href", "src", "xlink:href", "action", "formaction", "data", "srcdoc"]);

/**
 * Removes what could run from a live tree a renderer draws itself (and may redraw): script-like
 * elements, event-handler attributes and script addresses. Drawing elements (canvas, SVG) stay.
 */
export function stripActiveContent(root: Element): void {
  const walk = (el: Element) => {
    if (ACTIVE_TAGS.has(el.tagName.toUpperCase())) {
      el.remove();
      return;
    }
    for (const attr of Array.from(el.attributes)) {
      const name = attr.name.toLowerCase();
      if (name.startsWith("on")) el.removeAttribute(attr.name);
      else if (ADDRESS_ATTRS.has(name) && /^\s*(javascript|vbscript|data:text\/html)/i.test(attr.value.replace(/[\u0000-\u001f]/g, "")))
        el.removeAttribute(attr.name);
    }
    for (const child of Array.from(el.children)) walk(child);
  };
  for (const child of Array.from(root.children)) walk(child);
}
