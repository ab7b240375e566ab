// Which files the side panel can preview, and their highlighting language.
export type ArtifactType =
  | "html" | "svg" | "markdown" | "react" | "mermaid" | "docx" | "xlsx" | "pdf" | "pptx" | "csv" | "code";

const BY_EXTENSION: Record<string, ArtifactType> = {
  ".html": "html", ".htm": "html", ".svg": "svg", ".md": "markdown", ".mdx": "markdown",
  ".jsx": "react", ".tsx": "react", ".mermaid": "mermaid", ".mmd": "mermaid", ".docx": "docx",
  ".xlsx": "xlsx", ".xls": "xlsx", ".pdf": "pdf", ".pptx": "pptx", ".ppt": "pptx", ".csv": "csv", ".tsv": "csv",
};

const CODE_EXTENSIONS = new Set(
  (".js .ts .py .rb .go .rs .java .c .cpp .h .hpp .cs .php .swift .kt .scala .sh .bash .zsh .fish .ps1 " +
    ".yaml .yml .json .toml .xml .css .scss .less .sql .lua .r .m .pl .ex .exs .hs .clj .erl .vue .svelte .astro " +
    ".txt .log .env .cfg .ini").split(" "),
);

const LANGUAGES: Record<string, string> = {
  js: "javascript", ts: "typescript", py: "python", rb: "ruby", rs: "rust", kt: "kotlin",
  cs: "csharp", sh: "bash", yml: "yaml", md: "markdown", htm: "html",
};

function extensionOf(path: string): string | null {
  const dot = path.lastIndexOf(".");
  return dot < 0 ? null : path.slice(dot).toLowerCase();
}

export function fileTypeOf(path: string): ArtifactType | null {
  const ext = extensionOf(path);
  if (!ext) return null;
  return BY_EXTENSION[ext] ?? (CODE_EXTENSIONS.has(ext) ? "code" : null);
}

export function isPreviewableFile(path: string): boolean {
  return fileTypeOf(path) !== null;
}

export function languageOf(path: string): string {
  const ext = extensionOf(path);
  if (!ext) return "";
  const name = ext.slice(1);
  return LANGUAGES[name] ?? name;
}
