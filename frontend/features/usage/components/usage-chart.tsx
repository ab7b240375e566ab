"use client";
// The daily trend as an area chart; loaded on first use with the chart library.
import { Area, AreaChart, CartesianGrid, ResponsiveContainer, Tooltip, XAxis, YAxis } from "recharts";
import { formatCredits, formatTokens, type DailyRow } from "@/features/usage/format";

const tick = { fontSize: 10, fill: "var(--text-tertiary)" };

export default function UsageChart({ daily, metric }: { daily: DailyRow[]; metric: "cost" | "tokens" }) {
  const label = (v: number) => (metric === "cost" ? formatCredits(v) : formatTokens(v));
  return (
    <ResponsiveContainer width="100%" height="100%">
      <AreaChart data={daily} margin={{ top: 4, right: 4, bottom: 0, left: 0 }}>
        <defs>
          <linearGradient id="colorCost" x1="0" y1="0" x2="0" y2="1">
            <stop offset="5%" stopColor="var(--brand-primary)" stopOpacity={0.3} />
            <stop offset="95%" stopColor="var(--brand-primary)" stopOpacity={0} />
          </linearGradient>
        </defs>
        <CartesianGrid strokeDasharray="3 3" stroke="var(--border-default)" />
        <XAxis dataKey="date" tick={tick} tickFormatter={(d: string) => d.slice(5)} stroke="var(--border-default)" />
        <YAxis width={50} tick={tick} tickFormatter={label} stroke="var(--border-default)" />
        <Tooltip
          contentStyle={{
            background: "var(--surface-primary)",
            border: "1px solid var(--border-default)",
            boxShadow: "var(--shadow-md)",
            borderRadius: 8,
            fontSize: 12,
          }}
          labelStyle={{ color: "var(--text-primary)" }}
          formatter={(value) => {
            const v = Number(value);
            return [metric === "cost" ? formatCredits(v) : `${formatTokens(v)} tokens`];
          }}
        />
        <Area
          type="monotone"
          dataKey={metric}
          stroke="var(--brand-primary)"
          strokeWidth={2}
          fill="url(#colorCost)"
          isAnimationActive={false}
        />
      </AreaChart>
    </ResponsiveContainer>
  );
}
