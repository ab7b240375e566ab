import { QueryClient } from "@tanstack/react-query";

/** The page's one query cache; stores and stream handlers outside views use it directly. */
export const queryClient = new QueryClient({
  defaultOptions: {
    queries: {
      staleTime: 60_000,
      gcTime: 300_000,
      retry: 1,
      refetchOnWindowFocus: false,
      structuralSharing: true,
    },
  },
});
