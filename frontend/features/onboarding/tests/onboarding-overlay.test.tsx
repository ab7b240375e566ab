import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { I18nextProvider } from "react-i18next";
import { createI18n } from "@/shared/i18n";
import { resources } from "@/shared/i18n/tables";
import { OnboardingOverlay } from "@/features/onboarding/components/onboarding-overlay";
import { DEFAULT_AUTH, useAuthStore } from "@/features/account";
import { DEFAULT_SETTINGS, useSettingsStore } from "@/shared/stores/settings-store";

type Route = (init: RequestInit) => Response | Promise<Response>;

function serve(routes: Record<string, Route>) {
  const calls: { path: string; body: unknown }[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const path = new URL(url, "http://page").pathname;
      calls.push({ path, body: init.body ? JSON.parse(String(init.body)) : undefined });
      const route = routes[path];
      return route ? route(init) : new Response("{}", { status: 404 });
    }),
  );
  return calls;
}

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
const profile = { email: "ann@example.com", billing_mode: "free", credit_balance: 0, daily_free_tokens_used: 0, daily_free_token_limit: 1_000_000 };

function show(language = "en") {
  const i18n = createI18n(resources);
  void i18n.changeLanguage(language);
  render(
    <I18nextProvider i18n={i18n}>
      <QueryClientProvider client={new QueryClient()}>
        <OnboardingOverlay />
      </QueryClientProvider>
    </I18nextProvider>,
  );
}

async function openAuth(button: "Create Account" | "Sign In") {
  fireEvent.click(screen.getByRole("button", { name: button }));
  await screen.findByTestId("onboarding-email");
}

function fill(email: string, password: string) {
  fireEvent.change(screen.getByTestId("onboarding-email"), { target: { value: email } });
  fireEvent.change(screen.getByTestId("onboarding-password"), { target: { value: password } });
}

beforeEach(() => {
  useAuthStore.setState({ ...DEFAULT_AUTH });
  useSettingsStore.setState({ ...DEFAULT_SETTINGS });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe("onboarding sign-in", () => {
  it("sends one login for two quick Enters, hands the tokens to the backend and shows the last step", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const calls = serve({
      "/api/auth/login": async () => {
        await gate;
        return json({ access_token: "a1", refresh_token: "r1" });
      },
      "/api/auth/me": () => json(profile),
      "/api/config/velmora-account": () => json({ is_connected: true }),
    });
    show();
    await openAuth("Sign In");
    fill("ann@example.com", "secret-pass");
    const password = screen.getByTestId("onboarding-password");
    fireEvent.keyDown(password, { key: "Enter" });
    fireEvent.keyDown(password, { key: "Enter" });
    await act(async () => release());
    await screen.findByText("You're all set!");
    expect(calls.filter((c) => c.path === "/api/auth/login")).toHaveLength(1);
    expect(calls.find((c) => c.path === "/api/config/velmora-account")?.body).toMatchObject({ token: "a1", refresh_token: "r1" });
    expect(useAuthStore.getState()).toMatchObject({ isConnected: true, accessToken: "a1" });
    expect(useSettingsStore.getState().hasCompletedOnboarding).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: /Start chatting/ }));
    expect(useSettingsStore.getState().hasCompletedOnboarding).toBe(true);
  });

  it("does nothing on Enter while the e-mail is empty", async () => {
    const calls = serve({});
    show();
    await openAuth("Sign In");
    fill("", "secret-pass");
    fireEvent.keyDown(screen.getByTestId("onboarding-password"), { key: "Enter" });
    expect(calls).toHaveLength(0);
  });

  it.each([
    ["a refusal's detail text", () => json({ detail: "Invalid email or password" }, 401), "Invalid email or password"],
    ["a refusal that is not JSON", () => new Response("Bad Gateway", { status: 502 }), "Authentication failed"],
    ["a refusal without a detail text", () => json({ detail: { code: 7 } }, 400), "Authentication failed"],
  ])("shows %s and keeps what was typed", async (_name, answer, text) => {
    serve({ "/api/auth/login": answer });
    show();
    await openAuth("Sign In");
    fill("ann@example.com", "secret-pass");
    fireEvent.click(screen.getByTestId("onboarding-submit"));
    expect((await screen.findByTestId("onboarding-error")).textContent).toContain(text);
    expect((screen.getByTestId("onboarding-email") as HTMLInputElement).value).toBe("ann@example.com");
  });

  it("stores nothing when the backend refuses the tokens", async () => {
    serve({
      "/api/auth/login": () => json({ access_token: "a1", refresh_token: "r1" }),
      "/api/auth/me": () => json(profile),
      "/api/config/velmora-account": () => json({ detail: "Failed to connect to proxy" }, 400),
    });
    show();
    await openAuth("Sign In");
    fill("ann@example.com", "secret-pass");
    fireEvent.click(screen.getByTestId("onboarding-submit"));
    expect((await screen.findByTestId("onboarding-error")).textContent).toContain("Failed to connect local backend");
    expect(useAuthStore.getState().isConnected).toBe(false);
  });
});

describe("onboarding registration", () => {
  it("keeps only six digits of the code, and Change email brings the form back filled", async () => {
    const calls = serve({ "/api/auth/register": () => json({ ok: true }) });
    show();
    await openAuth("Create Account");
    fill("ann@example.com", "secret-pass");
    fireEvent.click(screen.getByTestId("onboarding-submit"));
    const code = (await screen.findByTestId("onboarding-code")) as HTMLInputElement;
    fireEvent.change(code, { target: { value: "12-3 4a5" } });
    expect(code.value).toBe("12345");
    expect((screen.getByTestId("onboarding-verify") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(code, { target: { value: "1234567" } });
    expect(code.value).toBe("123456");
    expect((screen.getByTestId("onboarding-verify") as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Change email" }));
    expect((screen.getByTestId("onboarding-email") as HTMLInputElement).value).toBe("ann@example.com");
    expect((screen.getByTestId("onboarding-password") as HTMLInputElement).value).toBe("secret-pass");
    expect(calls.map((c) => c.path)).toEqual(["/api/auth/register"]);
  });

  it("shows a wrong code's detail, then signs in with the right one", async () => {
    let tries = 0;
    serve({
      "/api/auth/register": () => json({}),
      "/api/auth/verify": () => (++tries === 1 ? json({ detail: "Invalid verification code" }, 400) : json({ access_token: "a2", refresh_token: "r2" })),
      "/api/auth/me": () => json(profile),
      "/api/config/velmora-account": () => json({ is_connected: true }),
    });
    show();
    await openAuth("Create Account");
    fill("ann@example.com", "secret-pass");
    fireEvent.click(screen.getByTestId("onboarding-submit"));
    fireEvent.change(await screen.findByTestId("onboarding-code"), { target: { value: "000000" } });
    fireEvent.click(screen.getByTestId("onboarding-verify"));
    expect((await screen.findByTestId("onboarding-error")).textContent).toContain("Invalid verification code");
    fireEvent.change(screen.getByTestId("onboarding-code"), { target: { value: "123456" } });
    fireEvent.click(screen.getByTestId("onboarding-verify"));
    await screen.findByText("You're all set!");
    await waitFor(() => expect(useAuthStore.getState().accessToken).toBe("a2"));
  });
});

describe("onboarding in Chinese", () => {
  it("the welcome and registration steps read in Chinese", async () => {
    show("zh");
    expect(screen.getByRole("dialog", { name: "欢迎使用 Velmora" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "跳过，我使用自己的 API 密钥" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "创建账户" }));
    await screen.findByText("创建你的账户");
    expect(screen.getByTestId("onboarding-password").getAttribute("placeholder")).toBe("密码（至少 8 个字符）");
    expect(screen.getByRole("button", { name: "已有账户？去登录" })).toBeTruthy();
  });
});
