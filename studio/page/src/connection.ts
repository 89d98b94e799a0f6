// The page's one WebSocket to the studio: opens it with the page's token, reconnects with a
// growing delay when it closes, matches replies to requests, and shows "connected" or
// "reconnecting" in the header.
import type { Reply, ServerMessage } from "./protocol";

type Listener = (message: ServerMessage) => void;

interface Pending {
  resolve: (reply: Reply) => void;
  timer: number;
}

// A request that gets no reply within this time fails (the connection may have died silently).
const REPLY_TIMEOUT_MS = 10000;
const FIRST_DELAY_MS = 250;
const LONGEST_DELAY_MS = 5000;

export class Connection {
  private socket: WebSocket | null = null;
  private listeners: Listener[] = [];
  private statusListeners: ((connected: boolean) => void)[] = [];
  private pending = new Map<number, Pending>();
  private nextId = 1;
  private delay = FIRST_DELAY_MS;
  private everConnected = false;

  constructor(
    private readonly url: string,
    private readonly indicator: HTMLElement,
  ) {}

  // The URL of the page's server: same host, "/ws", the token of the page's own URL (the cookie
  // the server set with the page carries it too, but a query works where cookies do not).
  static urlFor(location: Location): string {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const token = new URLSearchParams(location.search).get("token");
    const query = token ? `?token=${encodeURIComponent(token)}` : "";
    const base = location.pathname.replace(/[^/]*$/, "");
    return `${scheme}//${location.host}${base}ws${query}`;
  }

  onStatus(listener: (connected: boolean) => void): void {
    this.statusListeners.push(listener);
  }

  onMessage(listener: Listener): void {
    this.listeners.push(listener);
  }

  open(): void {
    this.show(this.everConnected ? "reconnecting" : "connecting");
    const socket = new WebSocket(this.url);
    this.socket = socket;
    socket.onopen = () => {
      this.everConnected = true;
      this.delay = FIRST_DELAY_MS;
      this.show("connected");
    };
    socket.onmessage = (event) => {
      if (typeof event.data !== "string") return;
      let message: ServerMessage;
      try {
        message = JSON.parse(event.data) as ServerMessage;
      } catch {
        return;
      }
      if (message.type === "reply" && typeof message.id === "number") {
        const waiting = this.pending.get(message.id);
        if (waiting) {
          this.pending.delete(message.id);
          window.clearTimeout(waiting.timer);
          waiting.resolve(message);
        }
      }
      for (const listener of this.listeners) listener(message);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.failPending("the connection closed");
      this.show("reconnecting");
      window.setTimeout(() => this.open(), this.delay);
      this.delay = Math.min(this.delay * 2, LONGEST_DELAY_MS);
    };
  }

  get connected(): boolean {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  // Sends a request and resolves with its reply; a refusal is a reply with ok false, and so is a
  // request that could not be sent or got no answer.
  request(type: string, fields: Record<string, unknown> = {}): Promise<Reply> {
    const id = this.nextId++;
    return new Promise((resolve) => {
      if (!this.connected || !this.socket) {
        resolve({ type: "reply", id, ok: false, error: "not connected" });
        return;
      }
      const timer = window.setTimeout(() => {
        this.pending.delete(id);
        resolve({ type: "reply", id, ok: false, error: "no reply" });
      }, REPLY_TIMEOUT_MS);
      this.pending.set(id, { resolve, timer });
      this.socket.send(JSON.stringify({ type, id, ...fields }));
    });
  }

  private failPending(error: string): void {
    for (const [id, waiting] of this.pending) {
      window.clearTimeout(waiting.timer);
      waiting.resolve({ type: "reply", id, ok: false, error });
    }
    this.pending.clear();
  }

  private show(state: "connecting" | "connected" | "reconnecting"): void {
    this.indicator.textContent = state;
    this.indicator.dataset.connection = state;
    for (const listener of this.statusListeners) listener(state === "connected");
  }
}
