// Math in replies: the parser extension, the typesetter and its style sheet (whose fonts the
// browser fetches only for glyphs it draws). Loaded only for a text that has a dollar sign.
import remarkMath from "remark-math";
import rehypeKatex from "rehype-katex";
import "katex/dist/katex.min.css";

export type MathPlugins = { remarkMath: typeof remarkMath; rehypeKatex: typeof rehypeKatex };

export const mathPlugins: MathPlugins = { remarkMath, rehypeKatex };
