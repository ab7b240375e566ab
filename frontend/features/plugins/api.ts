// Queries and requests of the plugins page, all through the shared API client.
import { useQuery } from "@tanstack/react-query";
import { api } from "@/shared/api/client";
import { API, queryKeys } from "@/shared/api/endpoints";
import type {
  AuthStart,
  ConnectorMap,
  PluginDetail,
  PluginMap,
  SkillRecord,
} from "@/features/plugins/types";
import { GOOGLE_WORKSPACE } from "@/features/plugins/logic";

export function usePlugins() {
  return useQuery({
    queryKey: queryKeys.plugins.all,
    queryFn: () => api.get<{ plugins: PluginMap }>(API.PLUGINS.STATUS),
    staleTime: 30_000,
    refetchInterval: 60_000,
  });
}

export function usePluginDetail(name: string | null) {
  return useQuery({
    queryKey: queryKeys.plugins.detail(name ?? ""),
    queryFn: () => api.get<PluginDetail>(API.PLUGINS.DETAIL(name!)),
    enabled: !!name,
    staleTime: 60_000,
  });
}

export function useSkills() {
  return useQuery({
    queryKey: queryKeys.skills,
    queryFn: () => api.get<SkillRecord[]>(API.SKILLS),
    staleTime: 30_000,
    refetchInterval: 60_000,
  });
}

export function useConnectors() {
  return useQuery({
    queryKey: queryKeys.connectors,
    queryFn: () => connectorRequests.list(),
    staleTime: 30_000,
    refetchInterval: 60_000,
  });
}

export const pluginRequests = {
  setEnabled: (name: string, on: boolean) => api.post(on ? API.PLUGINS.ENABLE(name) : API.PLUGINS.DISABLE(name)),
};

export const connectorRequests = {
  list: () => api.get<{ connectors: ConnectorMap }>(API.CONNECTORS.LIST),
  setEnabled: (id: string, on: boolean) => api.post(on ? API.CONNECTORS.ENABLE(id) : API.CONNECTORS.DISABLE(id)),
  disconnect: (id: string) => api.post(API.CONNECTORS.DISCONNECT(id)),
  reconnect: (id: string) => api.post(API.CONNECTORS.RECONNECT(id)),
  setToken: (id: string, token: string) => api.post(API.CONNECTORS.SET_TOKEN(id), { token }),
  add: (body: { id: string; name: string; url: string }) =>
    api.post<{ success: boolean; error?: string }>(API.CONNECTORS.ADD, body),
  startSignIn: (id: string) =>
    id === GOOGLE_WORKSPACE ? api.post<AuthStart>(API.GOOGLE.AUTH_START) : api.post<AuthStart>(API.CONNECTORS.CONNECT(id)),
};
