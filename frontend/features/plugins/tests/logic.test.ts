import { describe, expect, it } from "vitest";
import {
  connectorIdFromName,
  filterConnectors,
  filterPlugins,
  groupConnectors,
  groupSkills,
  needsLocalSetup,
  signsInAfterEnable,
  skillBadge,
  sourceBadgeClass,
  statusDotClass,
} from "@/features/plugins/logic";
import type { ConnectorRecord, PluginSummary, SkillRecord } from "@/features/plugins/types";

const connector = (id: string, extra: Partial<ConnectorRecord> = {}): ConnectorRecord => ({
  id,
  name: id,
  url: "",
  type: "remote",
  description: "",
  category: "other",
  enabled: false,
  source: "builtin",
  connected: false,
  status: "disabled",
  error: null,
  tools_count: 0,
  ...extra,
});

describe("custom connector id", () => {
  it.each([
    ["My Server!", "my-server"],
    ["  GitHub  Enterprise ", "github-enterprise"],
    ["a__b--c", "a-b-c"],
    ["Ünïcode 2", "n-code-2"],
    ["!!!", ""],
    ["日本", ""],
  ])("%s gives %s", (name, id) => expect(connectorIdFromName(name)).toBe(id));
});

describe("connector list", () => {
  const list = [
    connector("gh", { name: "GitHub", category: "dev-tools" }),
    connector("slack", { description: "Team chat", category: "communication" }),
    connector("books", { category: "finance" }),
    connector("misc", { category: "" }),
    connector("lab", { name: "Lab notes via github", category: "bio-research" }),
    connector("zz", { category: "aaa-unknown" }),
  ];

  it("searches id, name and description without regard to case", () => {
    expect(filterConnectors(list, "GiT").map((c) => c.id)).toEqual(["gh", "lab"]);
    expect(filterConnectors(list, "team").map((c) => c.id)).toEqual(["slack"]);
    expect(filterConnectors(list, "").length).toBe(list.length);
  });

  it("groups by the category table, empty as Other, unknown ones after it in order met", () => {
    expect(groupConnectors(list).map((g) => [g.heading, g.connectors.map((c) => c.id)])).toEqual([
      ["Communication", ["slack"]],
      ["Developer Tools", ["gh"]],
      ["Bio Research", ["lab"]],
      ["Other", ["misc"]],
      ["finance", ["books"]],
      ["aaa-unknown", ["zz"]],
    ]);
  });

  it("marks local setup, sign-in after enabling and status colours", () => {
    expect(needsLocalSetup(connector("fs", { type: "local" }))).toBe(true);
    expect(needsLocalSetup(connector("google-workspace", { type: "local" }))).toBe(false);
    expect(signsInAfterEnable(connector("google-workspace", { type: "local" }))).toBe(true);
    expect(signsInAfterEnable(connector("fs", { type: "local" }))).toBe(false);
    expect(statusDotClass("needs_auth")).toBe("bg-amber-500");
    expect(statusDotClass("weird")).toBe(statusDotClass("disconnected"));
  });
});

describe("plugins and skills", () => {
  const plugins = [
    { name: "writer", description: "Drafts text" },
    { name: "sheets", description: "Spreadsheet WRITING aids" },
  ] as PluginSummary[];

  it("filters plugins on name or description", () => {
    expect(filterPlugins(plugins, "writ").map((p) => p.name)).toEqual(["writer", "sheets"]);
    expect(filterPlugins(plugins, "drafts").map((p) => p.name)).toEqual(["writer"]);
  });

  it("splits skills by source and drops unknown sources", () => {
    const skills: SkillRecord[] = [
      { name: "pdf", description: "Make PDFs", source: "bundled" },
      { name: "writer:outline", description: "Outlines", source: "plugin" },
      { name: "notes", description: "pdf notes", source: "project" },
      { name: "odd", description: "x", source: "elsewhere" },
    ];
    const all = groupSkills(skills, "");
    expect([all.bundled.length, all.plugin.length, all.project.length]).toEqual([1, 1, 1]);
    const pdf = groupSkills(skills, "PDF");
    expect(pdf.bundled.map((s) => s.name)).toEqual(["pdf"]);
    expect(pdf.project.map((s) => s.name)).toEqual(["notes"]);
    expect(pdf.plugin).toEqual([]);
    expect(skillBadge(skills[1])).toBe("writer");
    expect(skillBadge(skills[0])).toBe("bundled");
  });

  it("colours an unknown source like the built-in one", () => {
    expect(sourceBadgeClass("mystery")).toBe(sourceBadgeClass("builtin"));
    expect(sourceBadgeClass("custom")).toContain("orange");
  });
});
