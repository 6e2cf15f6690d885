// Local storage that never throws: an unavailable or full store reads as empty.

export const LAST_ACCOUNT_KEY = "nolvaai_last_account_id";

export function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): boolean {
  try {
    localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

/** The per-account form of a key: "{key}:{last account id}", "_init" before any account. */
export function perAccountKey(key: string): string {
  return `${key}:${readStored(LAST_ACCOUNT_KEY) || "_init"}`;
}
