"use client";
// The plan's Markdown, loaded with the panel's first plan rather than with every page.
import ReactMarkdown from "react-markdown";
import remarkGfm from "remark-gfm";
import { remarkHtmlAsText } from "@/shared/remark-html-as-text";
import { safeUrl } from "@/shared/message-parts";

export default function PlanMarkdown({ text }: { text: string }) {
  return (
    <ReactMarkdown remarkPlugins={[remarkHtmlAsText, remarkGfm]} urlTransform={(url) => safeUrl(url)}>
      {text}
    </ReactMarkdown>
  );
}
