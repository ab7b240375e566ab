#!/usr/bin/env node
// Puts the files that pages load by address into public/vendor before the export is built, from
// the installed npm packages: the PDF engine's worker (named by its version, so the page always
// asks for the one matching its engine) and the component preview page's four scripts.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { build } from "esbuild";

const here = path.dirname(new URL(import.meta.url).pathname);
const root = path.resolve(here, "..");
const out = path.join(root, "public/vendor");
const require = createRequire(path.join(root, "package.json"));

const pkgDir = (name) => path.dirname(require.resolve(`${name}/package.json`));

fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(out, { recursive: true });

// The worker must match the engine react-pdf itself imports.
const reactPdf = pkgDir("react-pdf");
const pdfjsDir = path.dirname(createRequire(path.join(reactPdf, "package.json")).resolve("pdfjs-dist/package.json"));
const pdfjsVersion = JSON.parse(fs.readFileSync(path.join(pdfjsDir, "package.json"), "utf8")).version;
fs.copyFileSync(path.join(pdfjsDir, "build/pdf.worker.min.mjs"), path.join(out, `pdf.worker.${pdfjsVersion}.min.mjs`));

// React 19 ships no browser build of its own: bundle its production run time and the document
// renderer as globals.
await build({
  stdin: {
    contents: 'import * as React from "react"; import * as ReactDOM from "react-dom/client"; window.React = React; window.ReactDOM = ReactDOM;',
    resolveDir: root,
  },
  bundle: true,
  minify: true,
  format: "iife",
  define: { "process.env.NODE_ENV": '"production"' },
  outfile: path.join(out, "react.min.js"),
  logLevel: "warning",
});
fs.copyFileSync(path.join(pkgDir("@babel/standalone"), "babel.min.js"), path.join(out, "babel.min.js"));
fs.copyFileSync(path.join(pkgDir("@tailwindcss/browser"), "dist/index.global.js"), path.join(out, "tailwind.min.js"));
console.log(`vendor assets in ${path.relative(root, out)}`);
