#!/usr/bin/env node
// Import direction of the interface: app/ (routes) → features/<name>/ → shared/.
// shared/ imports only shared/; features/ import features/ and shared/, never app/;
// every source file lives in one of the three folders. Backend calls go through the API client:
// only the files below may open a connection themselves.
import { readFileSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ROOTS = ["app", "features", "shared"];
const ALLOWED = {
  app: new Set(["app", "features", "shared"]),
  features: new Set(["features", "shared"]),
  shared: new Set(["shared"]),
};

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

/** The layer of a path relative to the frontend folder, or null outside the three folders. */
export function layerOf(relPath) {
  const top = relPath.split(/[\\/]/)[0];
  return ROOTS.includes(top) ? top : null;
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

/** Why an import breaks the direction, or null when it is allowed. */
export function violation(fromRel, spec) {
  const from = layerOf(fromRel);
  const target = targetOf(fromRel, spec);
  if (target === null) return null;
  const to = layerOf(target);
  if (from === null) return null;
  if (to === null) return `${spec} lies outside app/, features/ and shared/`;
  if (!ALLOWED[from].has(to)) return `${from}/ may not import ${to}/ (${spec})`;
  return null;
}

function* sources(dir) {
  for (const name of readdirSync(dir)) {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) yield* sources(full);
    else if (/\.(ts|tsx|mts|js|mjs|jsx)$/.test(name)) yield full;
  }
}

/** Every wrong-direction import and own connection under the frontend folder, as "file: reason" lines. */
export function check(frontendDir) {
  const problems = [];
  for (const root of ROOTS) {
    for (const file of sources(path.join(frontendDir, root))) {
      const rel = path.relative(frontendDir, file).split(path.sep).join("/");
      const text = readFileSync(file, "utf8");
      const net = networkViolation(rel, text);
      if (net) problems.push(`${rel}: ${net}`);
      for (const spec of importsOf(text)) {
        const why = violation(rel, spec);
        if (why) problems.push(`${rel}: ${why}`);
      }
    }
  }
  return problems;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const problems = check(path.resolve(path.dirname(fileURLToPath(import.meta.url)), ".."));
  for (const p of problems) console.error(p);
  if (problems.length) {
    console.error(`import direction: ${problems.length} wrong import(s); app/ → features/ → shared/`);
    process.exit(1);
  }
}
