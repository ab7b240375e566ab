// Money texts, the grouping of usage rows, the pager and the checkout's return address.
import { parseBackendTime } from "@/shared/time";
import { ACCOUNT_PATHS } from "@/features/account";

export interface Transaction {
  id: string;
  amount: number;
  balance_after: number;
  type: string;
  description: string;
  time_created: string;
}

export interface Pack {
  id: string;
  price_usd: number;
}

export const PAGE_SIZE = 20;
const GROUP_GAP_MS = 120_000;

/** Hundredths of a dollar as a signed text: +$1.50, $-0.12, $0.00. */
export function formatAmount(hundredths: number): string {
  const v = hundredths / 100;
  if (Math.abs(v) < 0.005) return "$0.00";
  return `${v > 0 ? "+" : ""}$${v.toFixed(2)}`;
}

export function formatBalance(hundredths: number): string {
  const v = hundredths / 100;
  return `$${Math.abs(v) < 0.005 ? "0.00" : v.toFixed(2)}`;
}

/** Whole dollars without decimals, any other price with two. */
export function formatPackPrice(dollars: number): string {
  return `$${Number.isInteger(dollars) ? dollars : dollars.toFixed(2)}`;
}

export function pageCount(total: number): number {
  return Math.ceil(total / PAGE_SIZE);
}

function groupDescription(items: Transaction[]): string {
  const chats: string[] = [];
  const tools: string[] = [];
  let toolCount = 0;
  for (const it of items) {
    const d = it.description ?? "";
    if (d.startsWith("Chat:")) {
      const text = d.replace("Chat: ", "");
      if (!chats.includes(text)) chats.push(text);
    }
    if (d.startsWith("Tool:")) {
      toolCount++;
      const text = d.replace("Tool: ", "");
      if (!tools.includes(text)) tools.push(text);
    }
  }
  if (chats.length && toolCount > 0) return `Chat: ${chats[0]} + ${toolCount} tool${toolCount > 1 ? "s" : ""}`;
  if (chats.length) return items.length > 1 ? `Chat: ${chats[0]} (${items.length} steps)` : `Chat: ${chats[0]}`;
  if (toolCount > 0) return toolCount > 1 ? `Tool: ${tools[0]} (×${toolCount})` : `Tool: ${tools[0]}`;
  return items[0].description;
}

/** Usage rows at most two minutes apart shown as one row, in the answer's order. */
export function groupTransactions(items: Transaction[]): Transaction[] {
  const groups: Transaction[][] = [];
  for (const it of items) {
    const current = groups[groups.length - 1];
    const last = current?.[current.length - 1];
    const close =
      last &&
      last.type === "usage" &&
      it.type === "usage" &&
      Math.abs(parseBackendTime(it.time_created) - parseBackendTime(last.time_created)) <= GROUP_GAP_MS;
    if (close) current.push(it);
    else groups.push([it]);
  }
  return groups.map((g) => {
    if (g.length === 1) return g[0];
    const first = g[0];
    return { ...first, amount: g.reduce((a, t) => a + t.amount, 0), description: groupDescription(g) };
  });
}

/** Where the hosted checkout sends the user back: the service's return page. */
export function checkoutReturnUrl(proxyUrl: string, fallback: string): string {
  const base = (proxyUrl || fallback).replace(/\/+$/, "");
  return base + ACCOUNT_PATHS.CHECKOUT_RETURN;
}
