import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { createI18n } from "@/shared/i18n";
import { resources } from "@/shared/i18n/tables";
import { RemoteAccessSection } from "@/features/remote/components/remote-access-section";
import type { RemoteStatus } from "@/features/remote/api";

const TOKEN = "velmora_rt_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
const off: RemoteStatus = { enabled: false, tunnel_url: null, token_preview: null, active_tasks: 0, tunnel_mode: "cloudflare", permission_mode: "auto", active_providers: [] };
const on: RemoteStatus = { ...off, enabled: true, tunnel_url: "https://calm-river.trycloudflare.com", token_preview: TOKEN.slice(0, 16) + "...", permission_mode: "ask" };

type Route = (init: RequestInit | undefined) => { status: number; body: unknown };

function backend(routes: Record<string, Route>) {
  const calls: string[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init?: RequestInit) => {
      const path = String(url).replace(/^https?:\/\/[^/]+/, "").split("?")[0];
      const key = `${init?.method ?? "GET"} ${path}`;
      calls.push(key);
      const route = routes[key];
      if (!route) return new Response("{}", { status: 404 });
      const { status, body } = route(init);
      return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
    }),
  );
  return calls;
}

function show() {
  const i18n = createI18n(resources);
  void i18n.changeLanguage("en");
  return render(
    <I18nextProvider i18n={i18n}>
      <RemoteAccessSection />
    </I18nextProvider>,
  );
}

// jsdom has no blob addresses: each image gets a numbered one, and the released ones are kept.
let blobs: { made: string[]; revoked: string[] };
function blobAddresses() {
  blobs = { made: [], revoked: [] };
  URL.createObjectURL = vi.fn(() => {
    const address = `blob:test/${blobs.made.length + 1}`;
    blobs.made.push(address);
    return address;
  });
  URL.revokeObjectURL = vi.fn((address: string) => void blobs.revoked.push(address));
}

const qrRoute: Route = () => ({ status: 200, body: "png" });

describe("RemoteAccessSection", () => {
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    blobAddresses();
  });
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("a failed first status shows the instructions and the switch does nothing", async () => {
    const calls = backend({ "GET /api/remote/status": () => ({ status: 500, body: { detail: "x" } }) });
    show();
    await screen.findByText("Toggle the switch above to enable");
    fireEvent.click(screen.getByRole("switch"));
    await act(async () => {});
    expect(calls.filter((c) => c.startsWith("POST"))).toEqual([]);
  });

  it("enabling shows the whole token, the phone address and the QR image; a later visit only the preview", async () => {
    let state: RemoteStatus = off;
    const calls = backend({
      "GET /api/remote/status": () => ({ status: 200, body: state }),
      "POST /api/remote/enable": () => {
        state = on;
        return { status: 200, body: { token: TOKEN, tunnel_url: on.tunnel_url } };
      },
      "GET /api/remote/qr": qrRoute,
    });
    show();
    fireEvent.click(await screen.findByRole("switch"));
    expect(await screen.findByTestId("remote-token")).toHaveProperty("textContent", TOKEN);
    expect(screen.getByTestId("remote-phone-address").textContent).toBe("https://calm-river.trycloudflare.com/m");
    // The image comes through the client and shows from a blob address.
    const img = (await screen.findByAltText("Remote Access QR Code")) as HTMLImageElement;
    expect(img.getAttribute("src")).toBe("blob:test/1");
    expect(calls.filter((c) => c === "GET /api/remote/qr")).toHaveLength(1);
    expect((screen.getByRole("combobox") as HTMLSelectElement).value).toBe("ask");
    cleanup();
    expect(blobs.revoked).toEqual(["blob:test/1"]);
    show();
    await screen.findByText(`Token: ${TOKEN.slice(0, 16)}...`);
    expect(screen.queryByTestId("remote-token")).toBeNull();
  });

  it("rotating while the QR shows hides it and releases its address; showing it again fetches a new image", async () => {
    const calls = backend({
      "GET /api/remote/status": () => ({ status: 200, body: on }),
      "POST /api/remote/rotate-token": () => ({ status: 200, body: { token: TOKEN, token_preview: on.token_preview } }),
      "GET /api/remote/qr": qrRoute,
    });
    show();
    fireEvent.click(await screen.findByRole("button", { name: /Show QR/ }));
    expect((await screen.findByAltText("Remote Access QR Code")).getAttribute("src")).toBe("blob:test/1");
    fireEvent.click(screen.getByRole("button", { name: /Rotate Token/ }));
    await waitFor(() => expect(screen.queryByAltText("Remote Access QR Code")).toBeNull());
    expect(blobs.revoked).toEqual(["blob:test/1"]);
    await screen.findByTestId("remote-token");
    fireEvent.click(screen.getByRole("button", { name: /Show QR/ }));
    expect((await screen.findByAltText("Remote Access QR Code")).getAttribute("src")).toBe("blob:test/2");
    expect(calls.filter((c) => c === "GET /api/remote/qr")).toHaveLength(2);
  });

  it("a tunnel that fails to start leaves the switch off and only logs", async () => {
    backend({
      "GET /api/remote/status": () => ({ status: 200, body: off }),
      "POST /api/remote/enable": () => ({ status: 500, body: { detail: "Failed to start tunnel: no program" } }),
    });
    show();
    fireEvent.click(await screen.findByRole("switch"));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith("Failed to toggle remote access:", expect.anything()));
    expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("false");
    expect(screen.getByTestId("remote-title").textContent).toBe("Remote Access Disabled");
  });
});
