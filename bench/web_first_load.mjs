#!/usr/bin/env node
// First-load JavaScript of a page of the web export: the scripts its HTML loads before any lazy
// chunk, in bytes and gzip-compressed bytes. Usage: web_first_load.mjs [export dir] [route...]
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

const here = path.dirname(new URL(import.meta.url).pathname);
const dir = path.resolve(process.argv[2] || path.join(here, "../frontend/out"));
const routes = process.argv.slice(3).length ? process.argv.slice(3) : ["/c/new", "/c/_"];

if (!fs.existsSync(dir)) {
  console.error(`no export at ${dir}: run \`make web-export\` first`);
  process.exit(1);
}
for (const route of routes) {
  const html = fs.readFileSync(path.join(dir, `${route}.html`), "utf8");
  const sources = new Set([...html.matchAll(/<script[^>]*\bsrc="([^"]+)"/g)].map((m) => m[1]));
  let raw = 0;
  let gz = 0;
  for (const src of sources) {
    const bytes = fs.readFileSync(path.join(dir, decodeURIComponent(src.split("?")[0])));
    raw += bytes.length;
    gz += zlib.gzipSync(bytes, { level: 9 }).length;
  }
  console.log(`${route}: ${sources.size} scripts, ${(raw / 1024).toFixed(1)} KiB, ${(gz / 1024).toFixed(1)} KiB gzip`);
}
