"use client";
// What a modal layer does to the page behind it: everything outside the layer is inert (no
// focus, no pointer, not read out), also what mounts there while it is open, and the keyboard
// focus moves into the layer and back to where it was when the layer goes.
import { useEffect, type RefObject } from "react";

/** Marks every element outside `layer` inert; returns the undo. */
export function makeOutsideInert(layer: HTMLElement): () => void {
  const made = new Set<Element>();
  const mark = (el: Element) => {
    if (el.contains(layer) || el.hasAttribute("inert")) return;
    el.setAttribute("inert", "");
    made.add(el);
  };
  const parents: Element[] = [];
  for (let node: Element = layer; node.parentElement && node !== document.body; node = node.parentElement) {
    parents.push(node.parentElement);
    for (const sibling of node.parentElement.children) mark(sibling);
  }
  const observer = new MutationObserver((changes) => {
    for (const change of changes) for (const added of change.addedNodes) if (added instanceof Element) mark(added);
  });
  for (const parent of parents) observer.observe(parent, { childList: true });
  return () => {
    observer.disconnect();
    for (const el of made) el.removeAttribute("inert");
  };
}

/** Holds the page behind `layer` inert while `active`; the layer should be focusable (tabIndex -1). */
export function useModalLayer(layer: RefObject<HTMLElement | null>, active = true): void {
  useEffect(() => {
    const el = layer.current;
    if (!active || !el) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const undo = makeOutsideInert(el);
    if (!el.contains(document.activeElement)) el.focus({ preventScroll: true });
    return () => {
      undo();
      if (before?.isConnected && !before.closest("[inert]")) before.focus({ preventScroll: true });
    };
  }, [layer, active]);
}
