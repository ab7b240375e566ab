import { vi } from "vitest";
import type { DesktopBridge, ShellEvent } from "@/shared/desktop";

/** A scripted shell: command answers by name, and events that tests emit. */
export function fakeShell(commands: Record<string, (args?: Record<string, unknown>) => unknown> = {}) {
  const listeners = new Map<string, ((e: ShellEvent) => void)[]>();
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  let nextId = 1;
  const bridge: DesktopBridge = {
    invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      calls.push({ cmd, args });
      const h = commands[cmd];
      if (!h) throw `unknown command ${cmd}`;
      return h(args);
    }),
    listen: vi.fn(async (event: string, handler: (e: ShellEvent) => void) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((h) => h !== handler));
    }),
  };
  return {
    bridge,
    calls,
    emit(event: string, payload: unknown) {
      for (const h of listeners.get(event) ?? []) h({ event, id: nextId++, payload });
    },
    listenerCount: (event: string) => (listeners.get(event) ?? []).length,
  };
}

/** Loads the modules fresh with the page either inside the shell or in a plain browser. */
export async function loadAs(bridge: DesktopBridge | null) {
  vi.resetModules();
  if (bridge) window.__VELMORA_INTERNALS__ = bridge;
  else delete window.__VELMORA_INTERNALS__;
  const client = await import("@/shared/api/client");
  const endpoints = await import("@/shared/api/endpoints");
  const remote = await import("@/shared/api/remote");
  return { ...client, ...endpoints, ...remote };
}

export function jsonResponse(body: unknown, status = 200, statusText = "OK") {
  return new Response(body === undefined ? null : typeof body === "string" ? body : JSON.stringify(body), {
    status,
    statusText,
  });
}

/** Lets pending promise callbacks run (several rounds, for chains of awaits). */
export async function settle(rounds = 10) {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
