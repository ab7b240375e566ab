#!/usr/bin/env node
// Import rules of the interface: app/ (routes) → features/<name>/ → shared/.
// - shared/ imports only shared/; features/ import features/ and shared/, never app/;
//   every source file lives in one of the three folders.
// - A feature is reached from outside only through its entry, features/<name>/index.ts;
//   inside a feature, files import each other directly and never their own entry.
// - No two features depend on each other, directly or around a longer circle, and no file
//   imports itself around a circle (type-only and lazy imports count: they still tie the files).
// - Backend calls go through the API client: only the files below may open a connection themselves,
//   and only a feature's api.ts (or shared/api/) uses the client's `api` to call the backend.
// - A module that acts when it is imported (a call or an assignment at its top level) is listed in
//   package.json's "sideEffects"; the bundler may skip every other module whose exports go unused.
// - Colours come from the theme's utilities (bg-surface-primary, text-fg-secondary, border-line, ...),
//   never from a class that spells the variable out (text-[var(--text-secondary)]).
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ROOTS = ["app", "features", "shared"];
const ALLOWED = {
  app: new Set(["app", "features", "shared"]),
  features: new Set(["features", "shared"]),
  shared: new Set(["shared"]),
};
const SOURCE = /\.(ts|tsx|mts|js|mjs|jsx)$/;
const EXTENSIONS = [".ts", ".tsx", ".mts", ".js", ".mjs", ".jsx"];

const NETWORK_ALLOWED = [
  /^shared\/api\//,
  // EventSource, with its address from the API client
  /^features\/chat\/chat-stream-client\.ts$/,
  // the hosted account service, not the backend
  /^features\/account\/api\.ts$/,
  /\/tests\//,
];

/** Why a file opens a connection of its own, or null. */
export function networkViolation(relPath, text) {
  if (NETWORK_ALLOWED.some((re) => re.test(relPath))) return null;
  const m = text.match(/\bfetch\s*\(|\bnew\s+(?:EventSource|WebSocket|XMLHttpRequest)\b/);
  return m ? `calls ${m[0].replace(/\s*\($/, "")} itself; backend calls go through shared/api/client` : null;
}

const CLIENT_ALLOWED = [/^shared\/api\//, /^features\/[^/]+\/api\.ts$/, /\/tests\//];

/** Why a file calls the backend through the client outside its feature's api.ts, or null. */
export function clientViolation(relPath, text) {
  if (CLIENT_ALLOWED.some((re) => re.test(relPath))) return null;
  for (const m of text.matchAll(/\bimport\s*\{([^}]*)\}\s*from\s*(['"])([^'"]+)\2/g)) {
    const target = targetOf(relPath, m[3]);
    if (target !== "shared/api/client") continue;
    const names = m[1].split(",").map((n) => n.trim().split(/\s+as\s+/)[0]);
    if (names.includes("api")) return "calls the backend itself; backend calls go through the feature's api.ts";
  }
  return null;
}

/** The first statement at a module's top level that acts (a call, an assignment, an if), or null. */
export function topLevelEffect(text) {
  for (const line of text.split("\n")) {
    if (/^(?:import|export|const|let|var|function|type|interface|class|async|declare|enum|abstract)\b/.test(line)) continue;
    if (/^(?:if\s*\(|[A-Za-z_$][\w$.]*\s*(?:\(|=(?![=>])|\+\+|--))/.test(line)) return line.trim();
  }
  return null;
}

/** Why a source text spells a theme colour as a variable inside a class name, or null. */
export function colourViolation(text) {
  const m = text.match(/[\w:-]*\b(?:text|bg|border|ring|fill|stroke|outline|divide|shadow|from|to|via|accent|caret|decoration)-\[var\(--[\w-]+\)\]/);
  return m ? `spells a colour as ${m[0]}; use the theme's utility (see @theme in app/globals.css)` : null;
}

/** The layer of a path relative to the frontend folder, or null outside the three folders. */
export function layerOf(relPath) {
  const top = relPath.split(/[\\/]/)[0];
  return ROOTS.includes(top) ? top : null;
}

/** The feature a frontend-relative path belongs to, or null outside features/. */
export function featureOf(relPath) {
  const parts = relPath.split(/[\\/]/);
  return parts[0] === "features" && parts.length > 1 ? parts[1] : null;
}

/** Every module specifier a source text imports, re-exports, loads lazily or mocks. */
export function importsOf(text) {
  const found = [];
  const patterns = [
    /\b(?:import|export)\s[^'"`;]*?\bfrom\s*(['"])([^'"]+)\1/g,
    /\bimport\s*(['"])([^'"]+)\1/g,
    /\bimport\s*\(\s*(['"])([^'"]+)\1\s*\)/g,
    /\bvi\.(?:mock|doMock|importActual)\s*(?:<[^>]*>)?\(\s*(['"])([^'"]+)\1/g,
  ];
  for (const re of patterns) for (const m of text.matchAll(re)) found.push(m[2]);
  return found;
}

/** The frontend-relative target of a specifier, or null for a package. */
export function targetOf(fromRel, spec) {
  if (spec.startsWith("@/")) return path.posix.normalize(spec.slice(2));
  if (spec.startsWith("./") || spec.startsWith("../")) {
    return path.posix.normalize(path.posix.join(path.posix.dirname(fromRel.replace(/\\/g, "/")), spec));
  }
  return null;
}

/** Whether a target names a feature's entry: features/<name> or features/<name>/index. */
function isEntry(target) {
  return /^features\/[^/]+(?:\/index(?:\.tsx?)?)?$/.test(target);
}

/** Why an import breaks the direction or the entry rule, or null when it is allowed. */
export function violation(fromRel, spec) {
  const from = layerOf(fromRel);
  const target = targetOf(fromRel, spec);
  if (target === null) return null;
  const to = layerOf(target);
  if (from === null) return null;
  if (to === null) return `${spec} lies outside app/, features/ and shared/`;
  if (!ALLOWED[from].has(to)) return `${from}/ may not import ${to}/ (${spec})`;
  if (to !== "features") return null;
  const own = featureOf(fromRel);
  const other = featureOf(target);
  if (own === other) {
    return isEntry(target) ? `imports its own feature's entry (${spec}); import the file itself` : null;
  }
  if (!isEntry(target)) return `reaches into features/${other}/ (${spec}); import its entry @/features/${other}`;
  return null;
}

/** The source file a target names (with or without extension, or a folder's index), or null. */
function resolveFile(frontendDir, target, known) {
  const candidates = [target, ...EXTENSIONS.map((e) => target + e), ...EXTENSIONS.map((e) => `${target}/index${e}`)];
  for (const c of candidates) {
    if (known ? known.has(c) : existsSync(path.join(frontendDir, c)) && statSync(path.join(frontendDir, c)).isFile()) {
      return SOURCE.test(c) ? c : null;
    }
  }
  return null;
}

/** Strongly connected groups of more than one node (or a node that reaches itself), each in a circle's order. */
export function cycles(edges) {
  const index = new Map();
  const low = new Map();
  const onStack = new Set();
  const stack = [];
  const groups = [];
  let next = 0;
  const visit = (v) => {
    index.set(v, next);
    low.set(v, next);
    next++;
    stack.push(v);
    onStack.add(v);
    for (const w of edges.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v), index.get(w)));
    }
    if (low.get(v) !== index.get(v)) return;
    const group = [];
    let w;
    do {
      w = stack.pop();
      onStack.delete(w);
      group.push(w);
    } while (w !== v);
    if (group.length > 1 || (edges.get(v) ?? new Set()).has(v)) groups.push(circleThrough(edges, new Set(group)));
  };
  for (const v of [...edges.keys()].sort()) if (!index.has(v)) visit(v);
  return groups;
}

/** One circle inside a strongly connected group, from its first node back to it. */
function circleThrough(edges, group) {
  const start = [...group].sort()[0];
  const seen = new Map([[start, null]]);
  const queue = [start];
  while (queue.length) {
    const v = queue.shift();
    for (const w of [...(edges.get(v) ?? [])].sort()) {
      if (!group.has(w)) continue;
      if (w === start) {
        const circle = [start];
        for (let x = v; x !== start; x = seen.get(x)) circle.splice(1, 0, x);
        return [...circle, start];
      }
      if (!seen.has(w)) {
        seen.set(w, v);
        queue.push(w);
      }
    }
  }
  return [start, start];
}

function* sources(dir) {
  if (!existsSync(dir)) return;
  for (const name of readdirSync(dir)) {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) yield* sources(full);
    else if (SOURCE.test(name)) yield full;
  }
}

/** Every broken rule under the frontend folder, as "file: reason" lines. */
export function check(frontendDir) {
  const problems = [];
  const texts = new Map();
  for (const root of ROOTS) {
    for (const file of sources(path.join(frontendDir, root))) {
      texts.set(path.relative(frontendDir, file).split(path.sep).join("/"), readFileSync(file, "utf8"));
    }
  }
  const known = new Set(texts.keys());
  const pkgPath = path.join(frontendDir, "package.json");
  const listed = existsSync(pkgPath) ? JSON.parse(readFileSync(pkgPath, "utf8")).sideEffects : undefined;
  const effectful = new Set(Array.isArray(listed) ? listed.map((p) => p.replace(/^\.\//, "")) : []);
  const fileEdges = new Map();
  const featureEdges = new Map();
  const addEdge = (map, a, b) => {
    if (!map.has(a)) map.set(a, new Set());
    map.get(a).add(b);
  };
  for (const [rel, text] of texts) {
    const net = networkViolation(rel, text);
    if (net) problems.push(`${rel}: ${net}`);
    const effect = listed === false || Array.isArray(listed) ? !/\/tests\//.test(rel) && topLevelEffect(text) : null;
    if (effect && !effectful.has(rel)) {
      problems.push(`${rel}: acts when imported (${effect}) but package.json's sideEffects does not list it`);
    }
    const colour = colourViolation(text);
    if (colour) problems.push(`${rel}: ${colour}`);
    const client = clientViolation(rel, text);
    if (client) problems.push(`${rel}: ${client}`);
    for (const spec of importsOf(text)) {
      const why = violation(rel, spec);
      if (why) problems.push(`${rel}: ${why}`);
      const target = targetOf(rel, spec);
      const file = target === null ? null : resolveFile(frontendDir, target, known);
      if (file === null) continue;
      addEdge(fileEdges, rel, file);
      const a = featureOf(rel);
      const b = featureOf(file);
      if (a && b && a !== b) addEdge(featureEdges, a, b);
    }
  }
  for (const circle of cycles(featureEdges)) {
    problems.push(`features/${circle[0]}: features depend on each other (${circle.join(" → ")})`);
  }
  for (const circle of cycles(fileEdges)) {
    problems.push(`${circle[0]}: files import each other around a circle (${circle.join(" → ")})`);
  }
  return problems;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const problems = check(path.resolve(path.dirname(fileURLToPath(import.meta.url)), ".."));
  for (const p of problems) console.error(p);
  if (problems.length) {
    console.error(`import rules: ${problems.length} problem(s); app/ → features/<name> (its index.ts) → shared/, no circles`);
    process.exit(1);
  }
}
