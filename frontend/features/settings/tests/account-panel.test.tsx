import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { I18nextProvider } from "react-i18next";
import { createI18n } from "@/shared/i18n";
import { resources } from "@/shared/i18n/tables";
import { AccountPanel } from "@/features/settings/components/account-panel";
import { DEFAULT_AUTH, useAuthStore } from "@/features/account";
import { DEFAULT_SETTINGS, useSettingsStore } from "@/shared/stores/settings-store";

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
const profile = { email: "ann@example.com", billing_mode: "credits", credit_balance: 1250, daily_free_tokens_used: 0, daily_free_token_limit: 0 };

function serve(routes: Record<string, () => Response>) {
  const paths: string[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string) => {
      const path = new URL(url, "http://page").pathname;
      paths.push(path);
      return routes[path]?.() ?? new Response("{}", { status: 404 });
    }),
  );
  return paths;
}

function show() {
  const i18n = createI18n(resources);
  void i18n.changeLanguage("en");
  render(
    <I18nextProvider i18n={i18n}>
      <QueryClientProvider client={new QueryClient()}>
        <AccountPanel connected={{ velmora: false, byok: false, chatgpt: false }} />
      </QueryClientProvider>
    </I18nextProvider>,
  );
}

const field = (id: string) => screen.getByTestId(id) as HTMLInputElement;

beforeEach(() => {
  useAuthStore.setState({ ...DEFAULT_AUTH });
  useSettingsStore.setState({ ...DEFAULT_SETTINGS });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe("the settings account panel", () => {
  it("keeps what was typed after a refused sign-in, then registers with a wrong and a right code", async () => {
    let verifies = 0;
    const paths = serve({
      "/api/auth/login": () => json({ detail: "Invalid email or password" }, 401),
      "/api/auth/register": () => json({ ok: true }),
      "/api/auth/verify": () => (++verifies === 1 ? json({ detail: "Invalid verification code" }, 400) : json({ access_token: "a3", refresh_token: "r3" })),
      "/api/auth/me": () => json(profile),
      "/api/config/velmora-account": () => json({ is_connected: true }),
    });
    show();
    fireEvent.change(field("account-email"), { target: { value: "ann@example.com" } });
    fireEvent.change(field("account-password"), { target: { value: "secret-pass" } });
    fireEvent.keyDown(field("account-password"), { key: "Enter" });
    expect((await screen.findByTestId("account-error")).textContent).toContain("Invalid email or password");
    expect(field("account-email").value).toBe("ann@example.com");
    expect(useAuthStore.getState().isConnected).toBe(false);

    fireEvent.click(screen.getByRole("button", { name: "Create account" }));
    expect(screen.queryByTestId("account-error")).toBeNull();
    fireEvent.click(screen.getByTestId("account-submit"));
    fireEvent.change(await screen.findByTestId("account-code"), { target: { value: "000000" } });
    fireEvent.keyDown(field("account-code"), { key: "Enter" });
    expect((await screen.findByTestId("account-error")).textContent).toContain("Invalid verification code");
    fireEvent.change(field("account-code"), { target: { value: "123456" } });
    fireEvent.click(screen.getByTestId("account-verify"));

    expect((await screen.findByTestId("account-connected")).textContent).toContain("ann@example.com");
    expect(screen.getByTestId("account-balance").textContent).toBe("$12.50");
    await waitFor(() => expect(useSettingsStore.getState().activeProvider).toBe("velmora"));
    expect(paths.filter((p) => p.startsWith("/api/auth/"))).toEqual(["/api/auth/login", "/api/auth/register", "/api/auth/verify", "/api/auth/verify", "/api/auth/me"]);
  });
});
