// The automation routes as cached queries and mutations.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { api } from "@/shared/api/client";
import { API, queryKeys } from "@/shared/api/endpoints";
import type { ScheduleConfig } from "./schedule";

export interface Automation {
  id: string;
  name: string;
  description: string;
  prompt: string;
  schedule_config: ScheduleConfig;
  agent: string;
  model: string | null;
  workspace: string | null;
  enabled: boolean;
  template_id: string | null;
  last_run_at: string | null;
  last_run_status: string | null;
  last_session_id: string | null;
  next_run_at: string | null;
  run_count: number;
  timeout_seconds: number;
  time_created: string;
  time_updated: string;
}

export interface AutomationRun {
  id: string;
  task_id: string;
  session_id: string | null;
  status: string;
  error_message: string | null;
  started_at: string | null;
  finished_at: string | null;
  triggered_by: string;
  time_created: string;
}

export interface AutomationTemplate {
  id: string;
  name: string;
  description: string;
  prompt: string;
  schedule_config: ScheduleConfig;
  category: string;
  icon: string;
}

/** What the create and save requests send. */
export interface AutomationBody {
  name: string;
  description: string;
  prompt: string;
  schedule_config: ScheduleConfig;
  model: string | null;
  workspace: string | null;
}

export const RUNNING_POLL_MS = 3000;
export const IDLE_POLL_MS = 30_000;

export function pollInterval(list: Automation[] | undefined): number {
  return list?.some((a) => a.last_run_status === "running") ? RUNNING_POLL_MS : IDLE_POLL_MS;
}

/**
 * Whether a run ended between two readings of the list. A run's conversation gets its title when
 * the run ends, and the conversation list has no other way to learn it.
 */
export function runEnded(before: Automation[] | undefined, after: Automation[]): boolean {
  const old = new Map((before ?? []).map((a) => [a.id, a]));
  return after.some((a) => {
    const was = old.get(a.id);
    return !!was && a.last_run_status !== "running" && (was.last_run_status === "running" || was.last_run_at !== a.last_run_at);
  });
}

export function useAutomations() {
  const client = useQueryClient();
  return useQuery({
    queryKey: queryKeys.automations.all,
    queryFn: async () => {
      const list = await api.get<Automation[]>(API.AUTOMATIONS.LIST);
      if (runEnded(client.getQueryData<Automation[]>(queryKeys.automations.all), list)) {
        void client.invalidateQueries({ queryKey: queryKeys.sessions.all });
      }
      return list;
    },
    staleTime: 5000,
    refetchInterval: (query) => pollInterval(query.state.data as Automation[] | undefined),
  });
}

export function useAutomationRuns(id: string | null) {
  return useQuery({
    queryKey: queryKeys.automations.runs(id ?? ""),
    queryFn: () => api.get<AutomationRun[]>(API.AUTOMATIONS.RUNS(id as string)),
    enabled: !!id,
  });
}

export function useAutomationTemplates(language: string) {
  return useQuery({
    queryKey: [...queryKeys.automations.templates, language],
    queryFn: () => api.get<AutomationTemplate[]>(API.AUTOMATIONS.TEMPLATES),
    staleTime: Infinity,
  });
}

function useRefetchAutomations() {
  const client = useQueryClient();
  return () => client.invalidateQueries({ queryKey: queryKeys.automations.all });
}

export function useCreateAutomation() {
  const refetch = useRefetchAutomations();
  return useMutation({
    mutationFn: (body: AutomationBody) => api.post<Automation>(API.AUTOMATIONS.CREATE, body),
    onSuccess: () => refetch(),
  });
}

export function useCreateFromTemplate() {
  const refetch = useRefetchAutomations();
  return useMutation({
    mutationFn: (templateId: string) =>
      api.post<Automation>(`${API.AUTOMATIONS.FROM_TEMPLATE}?template_id=${encodeURIComponent(templateId)}`),
    onSuccess: () => refetch(),
  });
}

export function useUpdateAutomation(id: string) {
  const refetch = useRefetchAutomations();
  return useMutation({
    mutationFn: (body: Partial<AutomationBody> & { enabled?: boolean }) =>
      api.patch<Automation>(API.AUTOMATIONS.UPDATE(id), body),
    onSuccess: () => refetch(),
  });
}

export function useRunAutomation(id: string) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: () => api.post<{ status: string }>(API.AUTOMATIONS.RUN(id)),
    onSuccess: () => {
      void client.invalidateQueries({ queryKey: queryKeys.automations.all });
      void client.invalidateQueries({ queryKey: queryKeys.sessions.all });
    },
  });
}

/** Removes the card at once; the list comes back when the request fails. */
export function useDeleteAutomation() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (id: string) => api.delete<{ success: boolean }>(API.AUTOMATIONS.DELETE(id)),
    onMutate: async (id: string) => {
      await client.cancelQueries({ queryKey: queryKeys.automations.all, exact: true });
      const kept = client.getQueryData<Automation[]>(queryKeys.automations.all);
      if (kept) client.setQueryData<Automation[]>(queryKeys.automations.all, kept.filter((a) => a.id !== id));
      return { kept };
    },
    onError: (_err, _id, context) => {
      if (context?.kept) client.setQueryData(queryKeys.automations.all, context.kept);
    },
    onSettled: () => client.invalidateQueries({ queryKey: queryKeys.automations.all }),
  });
}
