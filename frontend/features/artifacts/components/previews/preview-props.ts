// What every artifact view is given.
import type { ComponentType } from "react";

export interface PreviewProps {
  content: string;
  language?: string;
  title?: string;
  filePath?: string;
}

export type PreviewView = ComponentType<PreviewProps>;
