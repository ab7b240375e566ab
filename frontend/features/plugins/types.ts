// Records of the extension routes as the page reads them.
export interface PluginSummary {
  name: string;
  version: string;
  description: string;
  author?: string;
  enabled: boolean;
  source: string;
  skills_count: number;
  mcp_count: number;
}

export interface PluginDetail extends PluginSummary {
  skills: { name: string; description: string }[];
  connector_ids: string[];
}

export interface SkillRecord {
  name: string;
  description: string;
  location?: string;
  source: string;
}

export interface ConnectorRecord {
  id: string;
  name: string;
  url: string;
  type: string;
  description: string;
  category: string;
  enabled: boolean;
  source: string;
  referenced_by?: string[];
  connected: boolean;
  status: string;
  error: string | null;
  tools_count: number;
}

export type ConnectorMap = Record<string, ConnectorRecord>;
export type PluginMap = Record<string, PluginSummary>;

export interface AuthStart {
  success: boolean;
  auth_url?: string;
  state?: string;
  error?: string;
}
