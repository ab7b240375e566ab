// A remark plugin for every Markdown view of the interface.
type Node = { type: string; value?: string; children?: Node[] };

/** Raw HTML inside Markdown is shown as text, never interpreted. */
export function remarkHtmlAsText() {
  return (tree: Node) => {
    const walk = (n: Node) => {
      if (n.type === "html") n.type = "text";
      n.children?.forEach(walk);
    };
    walk(tree);
  };
}
