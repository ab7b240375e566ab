import * as React from "react";
import { Slot } from "@radix-ui/react-slot";
import { joinClassNames } from "@/shared/utils";

const base =
  "inline-flex items-center justify-center gap-2 whitespace-nowrap rounded-app text-sm font-medium " +
  "transition-all duration-150 active:scale-[0.97] focus-visible:outline-none focus-visible:ring-2 " +
  "focus-visible:ring-ring focus-visible:ring-offset-2 disabled:pointer-events-none disabled:opacity-35 " +
  "[&_svg]:size-4 [&_svg]:shrink-0";

const variants = {
  default:
    "bg-brand text-on-brand hover:bg-brand-hover shadow-raised-sm",
  destructive: "bg-destructive text-white hover:opacity-90",
  outline: "border border-line bg-transparent text-fg-primary hover:bg-surface-secondary",
  secondary: "bg-surface-secondary text-fg-primary hover:bg-surface-tertiary",
  ghost: "bg-transparent text-fg-primary hover:bg-surface-secondary",
  link: "text-brand underline-offset-4 hover:underline",
  // Composite rows (menu options, tabs, chips, disclosure toggles) bring their own layout and
  // colours; they share the focus ring.
  row: "",
} as const;

const rowBase = "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring";

const sizes = {
  default: "h-9 px-4 py-2",
  sm: "h-8 rounded-md px-3 text-xs",
  lg: "h-10 rounded-md px-8",
  icon: "h-9 w-9",
} as const;

export interface ButtonProps extends React.ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: keyof typeof variants;
  size?: keyof typeof sizes;
  asChild?: boolean;
}

export function buttonClassNames(variant: keyof typeof variants = "default", size: keyof typeof sizes = "default", extra?: string) {
  if (variant === "row") return joinClassNames(rowBase, extra);
  return joinClassNames(base, variants[variant], sizes[size], extra);
}

export const Button = React.forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { className, variant = "default", size = "default", asChild = false, ...props },
  ref,
) {
  const Comp = asChild ? Slot : "button";
  return <Comp ref={ref} className={buttonClassNames(variant, size, className)} {...props} />;
});
