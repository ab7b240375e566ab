import { afterEach, describe, expect, it } from "vitest";
import { useState } from "react";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { DeferredPopover } from "@/shared/ui/deferred-popover";

function Picker() {
  const [open, setOpen] = useState(false);
  return (
    <DeferredPopover open={open} onOpenChange={setOpen} content={{ align: "start" }} trigger={<button>Pick</button>}>
      <p>The choices</p>
    </DeferredPopover>
  );
}

// Each file loads the popover's code afresh: the case before it has arrived needs a fresh module.
describe("deferred popover", () => {
  afterEach(cleanup);

  it("opens on a press made before its code had arrived", async () => {
    render(<Picker />);
    const trigger = screen.getByRole("button", { name: "Pick" });
    expect(trigger.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(trigger);
    expect(await screen.findByText("The choices")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Pick" }).getAttribute("aria-expanded")).toBe("true");
  });
});
