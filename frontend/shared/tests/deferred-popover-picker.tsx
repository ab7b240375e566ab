// A picker on the deferred popover, for the tests of its taking over from the stand-in.
import { useState } from "react";
import { DeferredPopover } from "@/shared/ui/deferred-popover";

export function Picker() {
  const [open, setOpen] = useState(false);
  return (
    <DeferredPopover open={open} onOpenChange={setOpen} content={{ align: "start" }} trigger={<button>Pick</button>}>
      <p>The choices</p>
    </DeferredPopover>
  );
}
