"use client";
// The outline of the new-chat page in the static document: frame, sidebar column, header strip
// and the composer's field at their places, without texts (their language is known only once the
// page's script runs). The page replaces it when it draws; see shared/first-paint.
import { usePathname } from "next/navigation";
import { SIDEBAR_WIDTH } from "@/shared/api/endpoints";
import { FIRST_PAINT_INPUT_ID } from "@/shared/first-paint";

const bar = "var(--first-paint-bar, 0px)";

export function NewChatFirstPaint() {
  const path = usePathname();
  if (path !== "/c/new") return null;
  return (
    <div className="h-dvh w-full overflow-hidden bg-surface-primary">
      <div className="fixed inset-0 z-[9999] bg-surface-primary" style={{ display: "var(--first-paint-cover, none)" }} />
      <div className="fixed bottom-0 left-0 z-30 hidden bg-sidebar lg:block" style={{ top: bar, width: SIDEBAR_WIDTH }} />
      <div className="relative flex h-dvh min-w-0 flex-col overflow-hidden lg:ml-[var(--first-paint-sidebar)]" style={{ paddingTop: bar, ["--first-paint-sidebar" as string]: `${SIDEBAR_WIDTH}px` }}>
        <div className="relative flex min-h-0 flex-1 flex-col bg-surface-chat">
          <div className="h-[52px] shrink-0 bg-surface-primary/80" />
          <div className="flex min-h-0 flex-1 flex-col overflow-y-auto">
            <div className="mx-auto w-full max-w-3xl px-4 pt-[12vh] text-center 2xl:max-w-4xl" aria-hidden>
              <div className="text-3xl font-semibold tracking-tight">&nbsp;</div>
              <div className="mt-2">&nbsp;</div>
            </div>
            <div className="mx-auto mt-8 w-full max-w-3xl 2xl:max-w-4xl">
              <div className="mx-auto w-full max-w-3xl px-4 pb-4 2xl:max-w-4xl">
                <div className="rounded-2xl border border-line bg-surface-secondary p-3 focus-within:border-line-heavy focus-within:shadow-raised-md">
                  <textarea
                    id={FIRST_PAINT_INPUT_ID}
                    data-testid="composer-input"
                    rows={1}
                    className="block max-h-[200px] min-h-7 w-full resize-none bg-transparent px-1 text-[15px] outline-none [scrollbar-width:none]"
                  />
                  <div className="mt-2 h-8" />
                </div>
                <div className="mt-2 text-xs" aria-hidden>
                  &nbsp;
                </div>
              </div>
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}
