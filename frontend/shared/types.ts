// Records as the backend sends them (snake case on the wire).

export interface ModelRecord {
  id: string;
  name: string;
  provider_id: string;
  capabilities?: {
    function_calling?: boolean;
    vision?: boolean;
    reasoning?: boolean;
    json_output?: boolean;
    max_context?: number;
    max_output?: number | null;
    prompt_caching?: boolean;
  };
  pricing?: { prompt: number; completion: number };
  metadata?: Record<string, unknown>;
}

export interface SessionRecord {
  id: string;
  project_id: string | null;
  parent_id: string | null;
  slug: string | null;
  directory: string | null;
  title: string;
  version: number;
  summary_additions: number;
  summary_deletions: number;
  summary_files: number;
  summary_diffs: unknown[];
  permission: Record<string, unknown>;
  time_created: string;
  time_updated: string;
  time_compacting: string | null;
  time_archived: string | null;
}

export interface PartRecord {
  id: string;
  message_id: string;
  session_id: string;
  time_created: string;
  data: { type: string; [key: string]: unknown };
}

export interface MessageRecord {
  id: string;
  session_id: string;
  time_created: string;
  data: { role: "user" | "assistant" | string; [key: string]: unknown };
  parts: PartRecord[];
}

export interface MessagePage {
  total: number;
  offset: number;
  messages: MessageRecord[];
}

export interface PageParam {
  offset: number;
  limit: number;
}

/** Cached form of a session's messages: pages oldest first with the parameters they were read with. */
export interface MessagePages {
  pages: MessagePage[];
  pageParams: PageParam[];
}

/** A file attached to a prompt (an upload or a referenced file). */
export interface FileRecord {
  file_id: string;
  name: string;
  path: string;
  size: number;
  mime_type: string;
  source: string;
  content_hash?: string;
  [key: string]: unknown;
}
