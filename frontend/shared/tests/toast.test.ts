import { describe, expect, it } from "vitest";
import { loadToastLibrary, toast, toasterListening } from "@/shared/ui/toast";

describe("notifications", () => {
  it("keep what was raised before the toaster listened, in order, then show at once", async () => {
    const shown: string[] = [];
    const record = (kind: string) => (message: unknown, options?: { duration?: number }) =>
      void shown.push(`${kind} ${String(message)}${options?.duration ? ` ${options.duration}` : ""}`);
    const fake = Object.assign(record("plain"), {
      error: record("error"),
      success: record("success"),
      info: record("info"),
      warning: record("warning"),
      message: record("message"),
    });

    toast.error("first");
    toast("second", { duration: 5000 });
    toast.warning("third");
    expect(shown).toEqual([]);
    // A notice starts the library loading when the page has not done so yet.
    const lib = await loadToastLibrary();
    expect(typeof lib.Toaster).toBe("object");

    toasterListening({ ...lib, toast: fake } as unknown as typeof lib);
    expect(shown).toEqual(["error first", "plain second 5000", "warning third"]);
    toast.success("fourth");
    toast.info("fifth");
    toast.message("sixth");
    expect(shown.slice(3)).toEqual(["success fourth", "info fifth", "message sixth"]);
  });
});
