// Hand-over of the hosted account to the backend, run before the model list is read. The
// account client installs the real hand-over; until one is installed there is nothing to hand
// over and the list is read at once.
type Sync = () => Promise<void>;

let sync: Sync = () => Promise.resolve();

export function setBackendAccountSync(fn: Sync): void {
  sync = fn;
}

export function syncBackendAccount(): Promise<void> {
  return sync();
}

// Balance re-read after each finished answer; the account store installs it while it is connected.
type BalanceRefresh = () => Promise<void>;

let balanceRefresh: BalanceRefresh | null = null;

export function setAccountBalanceRefresh(fn: BalanceRefresh | null): void {
  balanceRefresh = fn;
}

/** Re-reads the hosted account's balance when an account is connected; failures are ignored. */
export function refreshAccountBalance(): void {
  if (!balanceRefresh) return;
  balanceRefresh().catch(() => {});
}
