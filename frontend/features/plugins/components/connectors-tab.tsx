"use client";
import { useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { useQueryClient } from "@tanstack/react-query";
import { ExternalLink, Loader2, Plus, RotateCw, Unplug } from "lucide-react";
import { Button } from "@/shared/ui/button";
import { Input } from "@/shared/ui/primitives";
import { Switch } from "@/shared/ui/switch";
import { queryKeys } from "@/shared/api/endpoints";
import { joinClassNames } from "@/shared/utils";
import { connectorRequests, useConnectors } from "@/features/plugins/api";
import {
  GOOGLE_WORKSPACE,
  connectorIdFromName,
  filterConnectors,
  groupConnectors,
  needsLocalSetup,
  signsInAfterEnable,
  statusDotClass,
} from "@/features/plugins/logic";
import { openSignIn } from "@/features/plugins/sign-in";
import type { ConnectorMap, ConnectorRecord } from "@/features/plugins/types";
import { PulseBlocks, SourceBadge } from "@/features/plugins/components/source-badge";

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function ConnectorsTab({ search }: { search: string }) {
  const { t } = useTranslation("plugins");
  const connectors = useConnectors();
  const [adding, setAdding] = useState(false);
  const all = Object.values(connectors.data?.connectors ?? {});
  const groups = groupConnectors(filterConnectors(all, search));
  return (
    <div className="space-y-3">
      <div className="flex items-center justify-between">
        <p className="text-xs text-fg-tertiary" data-testid="connectors-count">
          {!connectors.isLoading &&
            `${t("connectedCount", { count: all.filter((c) => c.status === "connected").length })} / ${all.length}`}
        </p>
        <Button variant="outline" size="sm" onClick={() => setAdding((v) => !v)} aria-expanded={adding}>
          <Plus /> {t("addCustom")}
        </Button>
      </div>
      {adding && <AddConnectorForm onClose={() => setAdding(false)} />}
      {connectors.isLoading ? (
        <PulseBlocks count={3} height="h-14" />
      ) : groups.length === 0 ? (
        <p className="py-8 text-center text-sm text-fg-tertiary">{t("noConnectors")}</p>
      ) : (
        groups.map((g) => (
          <section key={g.category} data-testid={`category-${g.category}`}>
            <h2 className="mb-2 text-[11px] font-semibold uppercase tracking-wide text-fg-tertiary">
              {g.heading} ({g.connectors.length})
            </h2>
            <div className="space-y-1.5">
              {g.connectors.map((c) => (
                <ConnectorRow key={c.id} connector={c} />
              ))}
            </div>
          </section>
        ))
      )}
    </div>
  );
}

function ConnectorRow({ connector: c }: { connector: ConnectorRecord }) {
  const { t } = useTranslation("plugins");
  const queryClient = useQueryClient();
  const [busy, setBusy] = useState<null | "switch" | "connect" | "disconnect" | "retry">(null);
  const refresh = () => void queryClient.invalidateQueries({ queryKey: queryKeys.connectors });

  const signIn = async () => {
    try {
      const answer = await connectorRequests.startSignIn(c.id);
      if (answer?.success && answer.auth_url) openSignIn(answer.auth_url, refresh);
    } catch {
      // ends silently; the list shows the state
    }
  };

  const run = async (kind: "connect" | "disconnect" | "retry", work: () => Promise<unknown>) => {
    setBusy(kind);
    try {
      await work();
      if (kind !== "connect") refresh();
    } catch {
      // the row keeps its last fetched state
    } finally {
      setBusy(null);
    }
  };

  const toggle = async (on: boolean) => {
    setBusy("switch");
    try {
      await connectorRequests.setEnabled(c.id, on);
    } catch {
      setBusy(null);
      return;
    }
    refresh();
    setBusy(null);
    if (!on) return;
    if (!signsInAfterEnable(c)) {
      await wait(1000);
      refresh();
      return;
    }
    await wait(500);
    // A sign-in only when the fresh status asks for one, never after a stored token worked.
    const fresh = await queryClient.fetchQuery({
      queryKey: queryKeys.connectors,
      queryFn: () => connectorRequests.list(),
    });
    const now = (fresh as { connectors?: ConnectorMap } | undefined)?.connectors?.[c.id];
    const needed = c.id === GOOGLE_WORKSPACE ? now?.status !== "connected" : now?.status === "needs_auth";
    if (needed) await signIn();
  };

  const isBusy = busy !== null;
  return (
    <div className="flex items-center gap-3 rounded-lg border border-line px-3 py-2.5" data-testid={`connector-${c.id}`}>
      <span className={joinClassNames("size-2 shrink-0 rounded-full", statusDotClass(c.status))} data-status={c.status} />
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-center gap-1.5">
          <span className="truncate text-sm font-medium text-fg-primary">{c.name}</span>
          {needsLocalSetup(c) && <SourceBadge source="global" label={t("localSetup")} />}
          {c.source === "custom" && <SourceBadge source="custom" label={t("custom")} />}
          {c.status === "connected" && c.tools_count > 0 && (
            <span className="text-[10px] text-fg-tertiary">
              {c.tools_count} {t("tools")}
            </span>
          )}
        </div>
        <p className="truncate text-xs text-fg-secondary">{c.description}</p>
      </div>
      <div className="flex shrink-0 items-center gap-2">
        {c.status === "needs_auth" && (
          <Button variant="outline" size="sm" disabled={isBusy} onClick={() => void run("connect", signIn)}>
            {busy === "connect" ? <Loader2 className="animate-spin" /> : <ExternalLink />}
            {t("connect")}
          </Button>
        )}
        {(c.status === "needs_auth" || c.status === "failed") && c.enabled && <TokenForm id={c.id} onDone={refresh} />}
        {c.status === "connected" && (
          <Button
            variant="ghost"
            size="icon"
            className="h-8 w-8"
            title={t("disconnect")}
            aria-label={t("disconnect")}
            disabled={isBusy}
            onClick={() => void run("disconnect", () => connectorRequests.disconnect(c.id))}
          >
            <Unplug />
          </Button>
        )}
        {c.status === "failed" && (
          <Button
            variant="outline"
            size="sm"
            disabled={isBusy}
            onClick={() => void run("retry", () => connectorRequests.reconnect(c.id))}
          >
            {busy === "retry" ? <Loader2 className="animate-spin" /> : <RotateCw />}
            {t("retry")}
          </Button>
        )}
        <Switch
          checked={c.enabled}
          aria-disabled={busy === "switch" || undefined}
          onCheckedChange={(on) => {
            if (busy !== "switch") void toggle(on);
          }}
          aria-label={c.name}
        />
      </div>
    </div>
  );
}

function TokenForm({ id, onDone }: { id: string; onDone: () => void }) {
  const { t } = useTranslation("plugins");
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const token = text.trim();
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!token || sending) return;
    setText("");
    setSending(true);
    try {
      await connectorRequests.setToken(id, token);
      onDone();
    } catch {
      // the row keeps its last fetched state
    } finally {
      setSending(false);
    }
  };
  return (
    <form className="flex items-center gap-1" onSubmit={(e) => void submit(e)}>
      <Input
        type="password"
        value={text}
        onChange={(e) => setText(e.target.value)}
        placeholder={t("tokenPlaceholder")}
        aria-label={t("tokenPlaceholder")}
        className="h-8 w-32 text-xs"
      />
      <Button type="submit" variant="outline" size="sm" disabled={!token || sending}>
        {sending ? <Loader2 className="animate-spin" /> : t("tokenSubmit")}
      </Button>
    </form>
  );
}

function AddConnectorForm({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation("plugins");
  const queryClient = useQueryClient();
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [adding, setAdding] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const id = connectorIdFromName(name);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!name || !url || !id) return;
    setAdding(true);
    setError(null);
    try {
      const answer = await connectorRequests.add({ id, name, url });
      if (answer?.success) {
        void queryClient.invalidateQueries({ queryKey: queryKeys.connectors });
        onClose();
      } else {
        setError(answer?.error ?? null);
      }
    } catch (err) {
      const detail = (err as { body?: { detail?: unknown } }).body?.detail;
      setError(typeof detail === "string" ? detail : null);
    } finally {
      setAdding(false);
    }
  };
  return (
    <form
      className="space-y-2 rounded-lg border border-line bg-surface-secondary p-3"
      onSubmit={(e) => void submit(e)}
      data-testid="add-connector"
    >
      <h3 className="text-sm font-semibold text-fg-primary">{t("addConnector")}</h3>
      <Input required value={name} onChange={(e) => setName(e.target.value)} placeholder={t("connectorName")} aria-label={t("connectorName")} />
      <Input
        required
        type="url"
        value={url}
        onChange={(e) => setUrl(e.target.value)}
        placeholder="https://example.com/mcp"
        aria-label={t("connectorUrl")}
      />
      {error && (
        <p role="alert" className="text-xs text-destructive">
          {error}
        </p>
      )}
      <div className="flex justify-end gap-2">
        <Button type="button" variant="ghost" size="sm" onClick={onClose}>
          {t("cancel")}
        </Button>
        <Button type="submit" size="sm" disabled={adding || !id || !name || !url}>
          {adding && <Loader2 className="animate-spin" />}
          {t("add")}
        </Button>
      </div>
    </form>
  );
}
