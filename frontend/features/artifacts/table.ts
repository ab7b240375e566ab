// Delimited text as a table: parsing with a guessed separator, search and sort.
import Papa from "papaparse";

export interface Table {
  header: string[];
  rows: string[][];
}

const SEPARATORS = [",", "\t", "|", ";", Papa.RECORD_SEP, Papa.UNIT_SEP];

export function parseTable(content: string): Table {
  const parsed = Papa.parse<string[]>(content, {
    delimitersToGuess: SEPARATORS,
    skipEmptyLines: true,
    preview: 0,
  });
  // Papa falls back to a comma when no separator fits the first rows.
  const data = parsed.data.filter((r) => Array.isArray(r));
  if (data.length === 0) return { header: [], rows: [] };
  return { header: data[0], rows: data.slice(1) };
}

export type SortDirection = "asc" | "desc";
export interface Sort {
  column: number;
  direction: SortDirection;
}

/** Header click: ascending, then descending, then no sort; another column starts ascending. */
export function nextSort(sort: Sort | null, column: number): Sort | null {
  if (!sort || sort.column !== column) return { column, direction: "asc" };
  return sort.direction === "asc" ? { column, direction: "desc" } : null;
}

export function filterRows(rows: string[][], search: string): string[][] {
  const needle = search.trim().toLowerCase();
  if (!needle) return rows;
  return rows.filter((r) => r.some((cell) => String(cell ?? "").toLowerCase().includes(needle)));
}

const asNumber = (s: string): number | null => {
  if (s.trim() === "") return null;
  const n = Number(s);
  return Number.isFinite(n) ? n : null;
};

const collator = typeof Intl !== "undefined" ? new Intl.Collator(undefined, { sensitivity: "base" }) : null;

export function compareCells(a: string | undefined, b: string | undefined): number {
  const x = a ?? "";
  const y = b ?? "";
  const nx = asNumber(x);
  const ny = asNumber(y);
  if (nx !== null && ny !== null) return nx - ny;
  return collator ? collator.compare(x, y) : x.localeCompare(y);
}

export function sortRows(rows: string[][], sort: Sort | null): string[][] {
  if (!sort) return rows;
  const sign = sort.direction === "asc" ? 1 : -1;
  return [...rows].sort((r1, r2) => sign * compareCells(r1[sort.column], r2[sort.column]));
}

/** The download name: the title with path separators replaced, or "data.csv". */
export function csvFileName(title?: string): string {
  return title ? title.replace(/[/\\]/g, "_") : "data.csv";
}
