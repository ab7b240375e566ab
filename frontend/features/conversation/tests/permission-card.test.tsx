import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { changeLanguage, setupI18n } from "@/shared/i18n";
import { PermissionCard } from "@/features/conversation/components/prompt-cards";
import type { PendingPermission } from "@/features/chat";

beforeAll(() => {
  setupI18n();
});
afterEach(async () => {
  cleanup();
  await changeLanguage("en");
});

const request = (over: Partial<PendingPermission> = {}): PendingPermission => ({
  callId: "p1",
  tool: "",
  permission: "bash",
  patterns: [],
  ...over,
});

describe("permission card", () => {
  it.each<[string, PendingPermission, unknown, string[], string[]]>([
    ["the command a shell call will run", request({ toolCallId: "c1" }), { command: "rm -r build", description: "Clean" }, ["rm -r build", "Run a shell command"], []],
    ["the paths a write touches", request({ permission: "write" }), { file_path: "/w/report.md", content: "x" }, ["/w/report.md", "Create or overwrite a file"], []],
    ["the command from the backend's message when the call is not on show", request({ message: '{"command":"ls -la /etc"}' }), undefined, ["ls -la /etc"], ['{"command"']],
    ["the backend's plain message otherwise", request({ permission: "mcp_x", message: "Run mcp_x on 3 records" }), {}, ["Run mcp_x on 3 records", "Run a tool action"], []],
  ])("shows %s", (_name, permission, input, shown, hidden) => {
    render(<PermissionCard permission={permission} input={input} onRespond={async () => {}} />);
    const card = screen.getByTestId("permission-card");
    for (const text of shown) expect(card.textContent).toContain(text);
    for (const text of hidden) expect(card.textContent).not.toContain(text);
  });

  it("takes keyboard focus and is announced as a dialog named by its title", () => {
    render(
      <>
        <textarea data-testid="composer" autoFocus />
        <PermissionCard permission={request()} input={{ command: "echo hi" }} onRespond={async () => {}} />
      </>,
    );
    const card = screen.getByRole("alertdialog", { name: "Permission Required" });
    expect(document.activeElement).toBe(card);
    expect(card.getAttribute("aria-describedby")).toBeTruthy();
    expect(document.getElementById(card.getAttribute("aria-describedby")!)?.textContent).toContain("echo hi");
  });

  it("answers once and speaks the interface language", async () => {
    await changeLanguage("zh");
    const onRespond = vi.fn(async () => {});
    render(<PermissionCard permission={request()} input={{ command: "echo hi" }} onRespond={onRespond} />);
    expect(screen.getByRole("alertdialog", { name: "需要授权" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "允许" }));
    expect(onRespond).toHaveBeenCalledWith(true);
  });
});
