import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { Picker } from "./deferred-popover-picker";

// The popover's own trigger is a button of type "button"; the stand-in is the element as given.
const takenOver = () => waitFor(() => expect(screen.getByRole("button", { name: "Pick" }).getAttribute("type")).toBe("button"));

// Each file loads the popover's code afresh: the case before it has arrived needs a fresh module.
describe("deferred popover taking over", () => {
  afterEach(cleanup);

  it("keeps the caret on its trigger when its code takes over, and opens and closes as a popover", async () => {
    render(<Picker />);
    screen.getByRole("button", { name: "Pick" }).focus();
    await takenOver();
    const trigger = screen.getByRole("button", { name: "Pick" });
    expect(document.activeElement).toBe(trigger);
    expect(screen.queryByText("The choices")).toBeNull();
    fireEvent.click(trigger);
    expect(await screen.findByText("The choices")).toBeTruthy();
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await waitFor(() => expect(screen.queryByText("The choices")).toBeNull());
  });
});
