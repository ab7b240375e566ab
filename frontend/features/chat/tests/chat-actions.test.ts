import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { jsonResponse } from "@/shared/tests/helpers";

vi.mock("@/shared/ui/toast", () => ({ toast: { error: vi.fn(), success: vi.fn() } }));
const { toast } = await import("@/shared/ui/toast");
const actions = await import("@/features/chat/chat-actions");
const { useChatStore } = await import("@/features/chat/chat-store");
const { useUpgradeStore } = await import("@/features/chat/upgrade-store");
const { useSettingsStore, DEFAULT_SETTINGS } = await import("@/shared/stores/settings-store");
const { usePlanReviewStore } = await import("@/features/plan-review");
const { queryClient } = await import("@/shared/api/query-client");
import type { MessagePages, MessageRecord } from "@/shared/types";

let fetchMock: ReturnType<typeof vi.fn>;
const navigate = vi.fn();
const bodies = () => fetchMock.mock.calls.map((c) => JSON.parse(((c[1] as RequestInit).body as string) ?? "null"));
const urls = () => fetchMock.mock.calls.map((c) => c[0]);

beforeEach(() => {
  fetchMock = vi.fn(async () => jsonResponse({ stream_id: "st", session_id: "s-new" }));
  vi.stubGlobal("fetch", fetchMock);
  useChatStore.getState().reset();
  useSettingsStore.setState({ ...DEFAULT_SETTINGS });
  useUpgradeStore.getState().dismissUpgrade();
  queryClient.clear();
  navigate.mockClear();
  vi.mocked(toast.error).mockClear();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("sending a prompt", () => {
  it("posts the prompt body from the settings and moves a new chat to its page", async () => {
    useSettingsStore.setState({ selectedModel: "m1", workspaceDirectory: "/w", permissionPresets: { fileChanges: true, runCommands: false } });
    const ok = await actions.sendMessage({ sessionId: null, navigate }, "  " + "x".repeat(100) + "  ");
    expect(ok).toBe(true);
    expect(urls()).toEqual(["/api/chat/prompt"]);
    expect(bodies()[0]).toEqual({
      text: "x".repeat(100),
      session_id: null,
      model: "m1",
      agent: "build",
      attachments: [],
      permission_presets: { file_changes: true, run_commands: false },
      reasoning: true,
      workspace: "/w",
    });
    expect(useChatStore.getState()).toMatchObject({ streamId: "st", sessionId: "s-new", isGenerating: true });
    const list = queryClient.getQueryData<{ pages: { id: string; title: string; directory: string }[][] }>(["sessions"]);
    expect(list!.pages[0][0]).toMatchObject({ id: "s-new", title: "x".repeat(60), directory: "/w" });
    expect(navigate).toHaveBeenCalledWith("/c/_?sessionId=s-new");
  });

  it("lets the new chat's conversation page keep what its first answer opened, until a clear", async () => {
    const { keepsCarriedArtifacts, useArtifactStore } = await import("@/features/artifacts");
    useArtifactStore.getState().clearAll();
    await actions.sendMessage({ sessionId: null, navigate }, "make a page");
    expect([keepsCarriedArtifacts("s-new"), keepsCarriedArtifacts("s-other")]).toEqual([true, false]);
    useArtifactStore.getState().clearAll();
    expect(keepsCarriedArtifacts("s-new")).toBe(false);
    // A prompt in an open conversation moves nowhere and carries nothing.
    useChatStore.getState().reset();
    expect(await actions.sendMessage({ sessionId: "s1", navigate }, "again")).toBe(true);
    expect(keepsCarriedArtifacts("s-new") || keepsCarriedArtifacts("s1")).toBe(false);
  });

  it("sends null presets when both are off and an empty text with an attachment", async () => {
    useSettingsStore.getState().setWorkMode("ask");
    const file = { file_id: "f", name: "a.txt", path: "/a.txt", size: 1, mime_type: "text/plain", source: "uploaded" };
    expect(await actions.sendMessage({ sessionId: "s1", navigate }, "", [file])).toBe(true);
    expect(bodies()[0]).toMatchObject({ text: "", session_id: "s1", permission_presets: null, attachments: [file] });
    expect(navigate).not.toHaveBeenCalled();
  });

  it("refuses blank prompts and a second send while generating", async () => {
    expect(await actions.sendMessage({ sessionId: null, navigate }, "   ", [])).toBe(false);
    const first = actions.sendMessage({ sessionId: "s1", navigate }, "a");
    expect(await actions.sendMessage({ sessionId: "s1", navigate }, "b")).toBe(false);
    await first;
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it.each([
    [429, "quota_exceeded", null],
    [402, "credits_required", null],
    [500, null, "Failed to send message"],
  ])("a refusal with %i resets the store and shows %s / %s", async (status, reason, message) => {
    fetchMock.mockResolvedValue(jsonResponse({ detail: "no" }, status, "X"));
    expect(await actions.sendMessage({ sessionId: null, navigate }, "hi")).toBe(false);
    expect(useChatStore.getState().isGenerating).toBe(false);
    expect(useChatStore.getState().pendingUserText).toBeNull();
    expect(useUpgradeStore.getState().upgradeReason).toBe(reason);
    if (message) expect(toast.error).toHaveBeenCalledWith(message);
    else expect(toast.error).not.toHaveBeenCalled();
  });
});

describe("editing a prompt", () => {
  const msg = (i: number): MessageRecord => ({
    id: `m${i}`,
    session_id: "s1",
    time_created: "",
    data: { role: i % 2 ? "assistant" : "user" },
    parts: [
      { id: `p${i}`, message_id: `m${i}`, session_id: "s1", time_created: "", data: { type: "text", text: `t${i}` } },
      { id: `f${i}`, message_id: `m${i}`, session_id: "s1", time_created: "", data: { type: "file", name: "x" } },
    ],
  });

  it("keeps the messages up to the edited one with the new text and drops the rest", async () => {
    const cached: MessagePages = {
      pages: [
        { total: 5, offset: 0, messages: [msg(0), msg(1)] },
        { total: 5, offset: 2, messages: [msg(2), msg(3), msg(4)] },
      ],
      pageParams: [{ offset: 0, limit: 2 }, { offset: -1, limit: 50 }],
    };
    queryClient.setQueryData(["messages", "s1"], cached);
    expect(await actions.editAndResend({ sessionId: "s1", navigate }, "m2", " new ")).toBe(true);
    expect(urls()).toEqual(["/api/chat/edit"]);
    expect(bodies()[0]).toMatchObject({ session_id: "s1", message_id: "m2", text: "new" });
    const after = queryClient.getQueryData<MessagePages>(["messages", "s1"])!;
    expect(after.pages.flatMap((p) => p.messages.map((m) => m.id))).toEqual(["m0", "m1", "m2"]);
    expect(after.pages[1].messages[0].parts.map((p) => p.data)).toEqual([
      { type: "text", text: "new" },
      { type: "file", name: "x" },
    ]);
    expect(useChatStore.getState().pendingUserText).toBeNull();
    expect(useChatStore.getState().isGenerating).toBe(true);
  });

  it("needs a session and shows its own failure", async () => {
    expect(await actions.editAndResend({ sessionId: null, navigate }, "m1", "x")).toBe(false);
    fetchMock.mockResolvedValue(jsonResponse({ detail: "x" }, 500, "E"));
    expect(await actions.editAndResend({ sessionId: "s1", navigate }, "m1", "x")).toBe(false);
    expect(toast.error).toHaveBeenCalledWith("Failed to edit message");
  });
});

describe("without model access", () => {
  it("keeps the prompt, sends nothing and says where access is set up; access set up since lets it through", async () => {
    queryClient.setQueryData(["models"], []);
    // The list is read again before the prompt is refused: still empty.
    fetchMock.mockResolvedValueOnce(jsonResponse([]));
    const ok = await actions.sendMessage({ sessionId: null, navigate }, "Plan my week");
    expect(ok).toBe(false);
    expect(urls()).toEqual(["/api/models"]);
    expect(useChatStore.getState()).toMatchObject({ isGenerating: false, pendingUserText: null });
    const [text, options] = vi.mocked(toast.error).mock.calls[0] as [string, { action: { label: string; onClick(): void } }];
    expect(text).toBe("No model is available yet. Connect an account or add an API key in Settings.");
    expect(options.action.label).toBe("Set up model access");
    options.action.onClick();
    expect(navigate).toHaveBeenCalledWith("/settings#model-access");
    fetchMock.mockResolvedValueOnce(jsonResponse([]));
    expect(await actions.editAndResend({ sessionId: "s1", navigate }, "m1", "again")).toBe(false);
    expect(urls()).toEqual(["/api/models", "/api/models"]);

    fetchMock.mockResolvedValueOnce(jsonResponse([{ id: "acme/one", name: "One", provider_id: "openrouter" }]));
    expect(await actions.sendMessage({ sessionId: null, navigate }, "Plan my week")).toBe(true);
    expect(urls().slice(2)).toEqual(["/api/models", "/api/chat/prompt"]);
  });
});

describe("stopping and answering", () => {
  function generating() {
    useChatStore.getState().beginSending("q", []);
    useChatStore.getState().startGeneration("st", "s1");
  }

  it("stops at once for the user but keeps the stream open until its end hands the reply over", async () => {
    generating();
    const invalidate = vi.spyOn(queryClient, "invalidateQueries");
    fetchMock.mockResolvedValueOnce(jsonResponse({ status: "aborted" }));
    const stopping = actions.stopGeneration({ sessionId: "s1", navigate });
    expect(useChatStore.getState()).toMatchObject({ isGenerating: false, stopping: true, streamId: "st" });
    await stopping;
    expect(bodies()[0]).toEqual({ stream_id: "st" });
    // the stream's "done" refreshes and finishes; nothing is read before the backend stored the reply
    expect(invalidate).not.toHaveBeenCalled();
    expect(useChatStore.getState().streamId).toBe("st");
    await actions.stopGeneration({ sessionId: "s1", navigate });
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it("ends the live reply itself when the abort is refused", async () => {
    generating();
    const invalidate = vi.spyOn(queryClient, "invalidateQueries");
    fetchMock.mockResolvedValueOnce(jsonResponse({ detail: "gone" }, 404, "Not Found"));
    await actions.stopGeneration({ sessionId: "s1", navigate });
    expect(useChatStore.getState()).toMatchObject({ isGenerating: false, stopping: false, streamId: null });
    expect(invalidate.mock.calls.map((c) => c[0]!.queryKey)).toEqual([["messages", "s1"], ["sessions"]]);
  });

  it("sends a permission answer as a boolean and brings the card back when it fails", async () => {
    generating();
    const card = { callId: "p1", tool: "", permission: "bash", patterns: [] };
    useChatStore.getState().setPermissionRequest(card);
    fetchMock.mockResolvedValueOnce(jsonResponse({ detail: "x" }, 500, "E"));
    const answer = actions.respondToPermission(false);
    expect(useChatStore.getState().pendingPermission).toBeNull();
    await answer;
    expect(bodies()[0]).toEqual({ stream_id: "st", call_id: "p1", response: false });
    expect(useChatStore.getState().pendingPermission).toEqual(card);
    expect(toast.error).toHaveBeenCalledWith("Failed to respond");
    fetchMock.mockResolvedValueOnce(jsonResponse({ ok: true }));
    await actions.respondToPermission(true);
    expect(bodies()[1].response).toBe(true);
    expect(useChatStore.getState().pendingPermission).toBeNull();
  });

  it.each([
    ["  yes  ", "yes"],
    [{ q1: "a", q2: ["b"] }, '{"q1":"a","q2":["b"]}'],
  ])("answers a question %j as %j", async (answer, sent) => {
    generating();
    useChatStore.getState().setQuestion({ callId: "q", tool: "question", arguments: {} });
    await actions.respondToQuestion(answer);
    expect(bodies()[0]).toEqual({ stream_id: "st", call_id: "q", response: sent });
    expect(useChatStore.getState().pendingQuestion).toBeNull();
  });

  it("sends nothing for a blank answer", async () => {
    generating();
    useChatStore.getState().setQuestion({ callId: "q", tool: "question", arguments: {} });
    await actions.respondToQuestion("   ");
    expect(fetchMock).not.toHaveBeenCalled();
    expect(useChatStore.getState().pendingQuestion).not.toBeNull();
  });

  it.each([
    ["accept", { mode: "ask" }, { action: "accept", mode: "ask" }, "ask"],
    ["accept", undefined, { action: "accept", mode: "auto" }, "auto"],
    ["stop", undefined, { action: "stop" }, null],
    ["revise", { feedback: "smaller" }, { action: "revise", feedback: "smaller" }, null],
    ["other", undefined, { action: "revise", feedback: "" }, null],
  ])("plan review %s sends %j", async (action, options, reply, mode) => {
    generating();
    useSettingsStore.getState().setWorkMode("plan");
    const review = { callId: "r", title: "P", plan: "x", filesToModify: [] };
    useChatStore.getState().setPlanReview(review);
    usePlanReviewStore.getState().openReview(review);
    await actions.respondToPlanReview(action, options);
    expect(bodies()[0]).toEqual({ stream_id: "st", call_id: "r", response: JSON.stringify(reply) });
    expect(useChatStore.getState().pendingPlanReview).toBeNull();
    expect(usePlanReviewStore.getState().isOpen).toBe(mode === null);
    expect(useSettingsStore.getState().workMode).toBe(mode ?? "plan");
  });

  it("keeps the plan card when the answer fails", async () => {
    generating();
    useChatStore.getState().setPlanReview({ callId: "r", title: "P", plan: "x", filesToModify: [] });
    fetchMock.mockResolvedValue(jsonResponse({ detail: "x" }, 500, "E"));
    await actions.respondToPlanReview("accept");
    expect(useChatStore.getState().pendingPlanReview).not.toBeNull();
    expect(toast.error).toHaveBeenCalledWith("Failed to respond");
  });
});
