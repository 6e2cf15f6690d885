// The chat's local cache in the web view's own database: the newest messages of each
// conversation (so a conversation shows at once when opened again) and unsent drafts.
// The cache only accelerates; every failure here is swallowed and the back-end stays
// the source of truth.
import { CHAT_DB_NAME } from "@/lib/accountIsolation";
import type { ChatMessage } from "./useChatTypes";

const DB_VERSION = 2;
const STORES = ["messages", "drafts", "pendingFiles"] as const;
export const CACHE_PAGE = 50;

export interface CachedDraft<F = unknown> {
  text: string;
  files: F[];
}

let opening: Promise<IDBDatabase> | null = null;

function openDb(): Promise<IDBDatabase> {
  if (opening) return opening;
  opening = new Promise<IDBDatabase>((resolve, reject) => {
    if (typeof indexedDB === "undefined") return reject(new Error("no indexedDB"));
    const req = indexedDB.open(CHAT_DB_NAME, DB_VERSION);
    req.onupgradeneeded = (ev) => {
      const db = req.result;
      // Version 1 kept records of another shape: start those stores over.
      if (ev.oldVersion >= 1 && ev.oldVersion < 2) {
        for (const name of STORES) if (db.objectStoreNames.contains(name)) db.deleteObjectStore(name);
      }
      if (!db.objectStoreNames.contains("messages")) {
        db.createObjectStore("messages", { keyPath: "id" }).createIndex("bySession", "conversationId");
      }
      if (!db.objectStoreNames.contains("drafts")) db.createObjectStore("drafts", { keyPath: "conversationId" });
      if (!db.objectStoreNames.contains("pendingFiles")) db.createObjectStore("pendingFiles", { keyPath: "id" });
    };
    req.onsuccess = () => {
      const db = req.result;
      // Another window deleting the database (account change) must not be blocked by us.
      db.onversionchange = () => {
        db.close();
        opening = null;
      };
      resolve(db);
    };
    req.onerror = () => reject(req.error ?? new Error("indexedDB open failed"));
    req.onblocked = () => reject(new Error("indexedDB open blocked"));
  });
  opening.catch(() => {
    opening = null;
  });
  return opening;
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error ?? new Error("transaction aborted"));
  });
}

function result<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

async function quietly<T>(what: string, fallback: T, fn: () => Promise<T>): Promise<T> {
  try {
    return await fn();
  } catch (err) {
    console.debug(`[chatCache] ${what} failed:`, err);
    return fallback;
  }
}

type Stored = ChatMessage & { conversationId: string };

async function sessionMessages(db: IDBDatabase, conversationId: string): Promise<Stored[]> {
  const tx = db.transaction("messages", "readonly");
  const rows = await result(tx.objectStore("messages").index("bySession").getAll(conversationId) as IDBRequest<Stored[]>);
  return rows.sort((a, b) => (a.timestamp < b.timestamp ? -1 : a.timestamp > b.timestamp ? 1 : 0));
}

/** The newest `limit` cached messages of a conversation, oldest first. */
export function readCachedMessages(conversationId: string, limit = CACHE_PAGE): Promise<ChatMessage[]> {
  return quietly("read", [], async () => {
    const rows = await sessionMessages(await openDb(), conversationId);
    return rows.slice(-limit).map(({ conversationId: _c, ...m }) => m as ChatMessage);
  });
}

export function cacheMessages(conversationId: string, messages: ChatMessage[]): Promise<void> {
  if (messages.length === 0) return Promise.resolve();
  return quietly("write", undefined, async () => {
    const db = await openDb();
    const tx = db.transaction("messages", "readwrite");
    const store = tx.objectStore("messages");
    for (const m of messages) store.put({ ...m, conversationId });
    await done(tx);
  });
}

/** Keeps only the newest `keep` cached messages of a conversation. */
export function trimCache(conversationId: string, keep = CACHE_PAGE): Promise<void> {
  return quietly("trim", undefined, async () => {
    const db = await openDb();
    const rows = await sessionMessages(db, conversationId);
    if (rows.length <= keep) return;
    const tx = db.transaction("messages", "readwrite");
    const store = tx.objectStore("messages");
    for (const r of rows.slice(0, rows.length - keep)) store.delete(r.id);
    await done(tx);
  });
}

export function deleteCachedConversation(conversationId: string): Promise<void> {
  return quietly("delete", undefined, async () => {
    const db = await openDb();
    const rows = await sessionMessages(db, conversationId);
    const tx = db.transaction(["messages", "drafts"], "readwrite");
    const store = tx.objectStore("messages");
    for (const r of rows) store.delete(r.id);
    tx.objectStore("drafts").delete(conversationId);
    await done(tx);
  });
}

export function loadDraft<F = unknown>(conversationId: string): Promise<CachedDraft<F> | null> {
  return quietly("draft read", null, async () => {
    const db = await openDb();
    const tx = db.transaction("drafts", "readonly");
    const row = (await result(tx.objectStore("drafts").get(conversationId))) as
      | { text?: string; files?: F[] }
      | undefined;
    if (!row) return null;
    return { text: typeof row.text === "string" ? row.text : "", files: Array.isArray(row.files) ? row.files : [] };
  });
}

export function saveDraft<F = unknown>(conversationId: string, text: string, files: F[]): Promise<void> {
  return quietly("draft write", undefined, async () => {
    const db = await openDb();
    const tx = db.transaction("drafts", "readwrite");
    tx.objectStore("drafts").put({ conversationId, text, files, updatedAt: Date.now() });
    await done(tx);
  });
}

export function deleteDraft(conversationId: string): Promise<void> {
  return quietly("draft delete", undefined, async () => {
    const db = await openDb();
    const tx = db.transaction("drafts", "readwrite");
    tx.objectStore("drafts").delete(conversationId);
    await done(tx);
  });
}

/** Drops the shared connection; for tests that delete the database. */
export async function closeChatCacheForTests(): Promise<void> {
  const p = opening;
  opening = null;
  if (!p) return;
  try {
    (await p).close();
  } catch {
    // Never opened.
  }
}
