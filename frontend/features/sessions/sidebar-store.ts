import { create } from "zustand";

interface SidebarState {
  isOpen: boolean;
  isCollapsed: boolean;
  isSearchOpen: boolean;
  searchQuery: string;
  setOpen(open: boolean): void;
  toggle(): void;
  toggleSearch(): void;
  setSearchQuery(text: string): void;
}

export const useSidebarStore = create<SidebarState>()((set) => ({
  isOpen: false,
  isCollapsed: false,
  isSearchOpen: false,
  searchQuery: "",
  setOpen: (open) => set({ isOpen: open }),
  toggle: () => set((s) => ({ isCollapsed: !s.isCollapsed })),
  toggleSearch: () => set((s) => (s.isSearchOpen ? { isSearchOpen: false, searchQuery: "" } : { isSearchOpen: true })),
  setSearchQuery: (text) => set({ searchQuery: text }),
}));
