// The hosted account: service address, tokens and profile, kept in local storage.
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";

export interface AccountUser {
  email: string;
  billing_mode: "free" | "credits" | string;
  credit_balance: number;
  daily_free_tokens_used: number;
  daily_free_token_limit: number;
  [key: string]: unknown;
}

export interface AuthState {
  proxyUrl: string;
  accessToken: string;
  refreshToken: string;
  user: AccountUser | null;
  isConnected: boolean;
}

export interface AuthActions {
  setAuth(a: { proxyUrl: string; accessToken: string; refreshToken: string; user: AccountUser | null }): void;
  updateUser(user: AccountUser | null): void;
  logout(): void;
}

export const AUTH_STORAGE_KEY = "velmora-auth";

export const DEFAULT_AUTH: AuthState = {
  proxyUrl: "",
  accessToken: "",
  refreshToken: "",
  user: null,
  isConnected: false,
};

const storage = createJSONStorage(() => {
  try {
    const s = window.localStorage;
    s.getItem(AUTH_STORAGE_KEY);
    return s;
  } catch {
    return { getItem: () => null, setItem: () => {}, removeItem: () => {} };
  }
});

export const useAuthStore = create<AuthState & AuthActions>()(
  persist(
    (set) => ({
      ...DEFAULT_AUTH,
      setAuth: ({ proxyUrl, accessToken, refreshToken, user }) =>
        set({ proxyUrl, accessToken, refreshToken, user, isConnected: true }),
      updateUser: (user) => set({ user }),
      logout: () => set({ ...DEFAULT_AUTH }),
    }),
    {
      name: AUTH_STORAGE_KEY,
      version: 0,
      storage,
      partialize: (s) => ({
        proxyUrl: s.proxyUrl,
        accessToken: s.accessToken,
        refreshToken: s.refreshToken,
        user: s.user,
        isConnected: s.isConnected,
      }),
      migrate: () => ({ ...DEFAULT_AUTH }) as unknown as AuthState & AuthActions,
      merge: (persisted, current) => ({ ...current, ...((persisted as Partial<AuthState>) ?? {}) }),
    },
  ),
);
