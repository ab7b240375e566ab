import { describe, expect, it } from "vitest";
import {
  checkoutReturnUrl,
  formatAmount,
  formatBalance,
  formatPackPrice,
  groupTransactions,
  pageCount,
  type Transaction,
} from "@/features/billing/transactions";

let n = 0;
const tx = (type: string, description: string, at: string, amount = -10, balance = 1000): Transaction => ({
  id: `t${++n}`,
  type,
  description,
  time_created: at,
  amount,
  balance_after: balance,
});

describe("grouping of usage rows", () => {
  it("joins a chat and two tool calls a minute apart into one row with the first row's balance", () => {
    const rows = groupTransactions([
      tx("usage", "Chat: Report", "2026-03-01T10:02:00", -5, 900),
      tx("usage", "Tool: web_search", "2026-03-01T10:01:00", -3, 905),
      tx("usage", "Tool: web_search", "2026-03-01T10:00:00", -2, 908),
    ]);
    expect(rows).toHaveLength(1);
    expect(rows[0]).toMatchObject({ description: "Chat: Report + 2 tools", amount: -10, balance_after: 900, type: "usage" });
  });

  it.each([
    [["Chat: Report", "Chat: Report"], "Chat: Report (2 steps)"],
    [["Chat: Report", "Tool: read"], "Chat: Report + 1 tool"],
    [["Tool: grep", "Tool: grep", "Tool: read"], "Tool: grep (×3)"],
    [["Other", "Else"], "Other"],
  ])("descriptions %o read %s", (descriptions, text) => {
    const rows = groupTransactions(descriptions.map((d, i) => tx("usage", d, `2026-03-01T10:00:${10 + i}`)));
    expect(rows.map((r) => r.description)).toEqual([text]);
  });

  it.each([
    ["rows 121 s apart", [tx("usage", "Chat: A", "2026-03-01T10:02:01"), tx("usage", "Chat: A", "2026-03-01T10:00:00")], 2],
    [
      "a purchase between two usage rows",
      [
        tx("usage", "Chat: A", "2026-03-01T10:00:30"),
        tx("purchase", "Top up", "2026-03-01T10:00:20", 500),
        tx("usage", "Chat: A", "2026-03-01T10:00:10"),
      ],
      3,
    ],
    ["two purchases a second apart", [tx("purchase", "a", "2026-03-01T10:00:01", 1), tx("purchase", "b", "2026-03-01T10:00:00", 1)], 2],
  ])("%s stay apart", (_name, items, count) => {
    expect(groupTransactions(items)).toHaveLength(count);
  });
});

describe("money texts", () => {
  it.each([
    [0, "$0.00"],
    [150, "+$1.50"],
    [-12, "$-0.12"],
    [0.4, "$0.00"],
  ])("an amount of %f reads %s", (v, text) => {
    expect(formatAmount(v)).toBe(text);
  });

  it.each([
    [0, "$0.00"],
    [12345, "$123.45"],
  ])("a balance of %i reads %s", (v, text) => {
    expect(formatBalance(v)).toBe(text);
  });

  it.each([
    [5, "$5"],
    [20, "$20"],
    [4.99, "$4.99"],
    [7.5, "$7.50"],
  ])("a pack of %f dollars reads %s", (v, text) => {
    expect(formatPackPrice(v)).toBe(text);
  });
});

describe("pager and return address", () => {
  it.each([
    [20, 1],
    [21, 2],
    [40, 2],
  ])("a total of %i makes %i pages", (total, pages) => {
    expect(pageCount(total)).toBe(pages);
  });

  it("returns to the stored service, else to the default one, without a doubled slash", () => {
    expect(checkoutReturnUrl("https://acct.example/", "https://default.example")).toBe(
      "https://acct.example/api/billing/checkout-return",
    );
    expect(checkoutReturnUrl("", "https://default.example")).toBe("https://default.example/api/billing/checkout-return");
  });
});
