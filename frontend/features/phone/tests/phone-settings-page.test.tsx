import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { createI18n } from "@/shared/i18n";
import { resources } from "@/shared/i18n/tables";
import { PhoneSettingsPage } from "@/features/phone/components/phone-settings-page";

vi.mock("next/navigation", () => ({ useRouter: () => ({ push: vi.fn(), replace: vi.fn(), back: vi.fn() }) }));

function show(language: string) {
  const i18n = createI18n(resources);
  void i18n.changeLanguage(language);
  return render(
    <I18nextProvider i18n={i18n}>
      <PhoneSettingsPage />
    </I18nextProvider>,
  );
}

describe("PhoneSettingsPage, unpaired", () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
  });

  it.each([
    ["en", ["Connection", "Not connected", "Scan QR Code", "Or enter manually", "How to connect"], "Address", "Token", "Connect", "Failed"],
    ["zh", ["连接", "未连接", "扫描二维码", "或手动输入", "如何连接"], "地址", "令牌", "连接", "失败"],
  ])("in %s: the manual form's fields, its button and a refused token", async (language, texts, address, token, connect, failed) => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response("{}", { status: 401 })));
    show(language);
    for (const text of texts) expect(screen.getAllByText(text).length).toBeGreaterThan(0);
    const button = screen.getByRole("button", { name: connect });
    expect(button).toHaveProperty("disabled", true);
    fireEvent.change(screen.getByLabelText(address), { target: { value: "  https://calm-river.trycloudflare.com " } });
    expect(button).toHaveProperty("disabled", true);
    // Blanks alone are no token.
    fireEvent.change(screen.getByLabelText(token), { target: { value: "   " } });
    expect(button).toHaveProperty("disabled", true);
    fireEvent.change(screen.getByLabelText(token), { target: { value: "velmora_rt_x" } });
    expect(screen.getByLabelText(token)).toHaveProperty("type", "password");
    expect(screen.getByLabelText(address)).toHaveProperty("type", "url");
    fireEvent.click(button);
    await waitFor(() => expect(screen.getByRole("button", { name: failed })).toBeTruthy());
    expect(localStorage.getItem("velmora_remote_connection")).toBeNull();
  });
});
