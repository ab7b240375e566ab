// The three right-hand panels exclude one another: opening one closes the other two.
type Panel = "activity" | "artifact" | "planReview";

const closers = new Map<Panel, () => void>();

export function registerPanel(panel: Panel, close: () => void): void {
  closers.set(panel, close);
}

export function closeOtherPanels(opening: Panel): void {
  for (const [panel, close] of closers) {
    if (panel === opening) continue;
    try {
      close();
    } catch {
      // a panel that fails to close does not stop the other from opening
    }
  }
}

export function closeAllPanels(): void {
  for (const close of closers.values()) {
    try {
      close();
    } catch {
      // the others still close
    }
  }
}
