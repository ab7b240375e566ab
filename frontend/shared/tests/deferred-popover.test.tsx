import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Picker } from "./deferred-popover-picker";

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
