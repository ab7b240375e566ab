import { create } from "zustand";
import type { ConnectionStatus } from "@/features/chat/chat-stream-client";

interface ConnectionState {
  status: ConnectionStatus;
  setStatus(value: ConnectionStatus): void;
}

export const useConnectionStore = create<ConnectionState>()((set) => ({
  status: "idle",
  setStatus: (value) => set({ status: value }),
}));
