// The run: its state, number and elapsed time, Stop and Start, the first error as a banner
// naming the node, and the status dump on request.
import { byId } from "./dom";
import type { Connection } from "./connection";
import type { RunInfo } from "./protocol";

function elapsedText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${rest}` : `${m}:${rest}`;
}

export class Run {
  private state = byId("run-state");
  private number = byId("run-number");
  private elapsed = byId("run-elapsed");
  private stop = byId<HTMLButtonElement>("stop");
  private start = byId<HTMLButtonElement>("start");
  private status = byId<HTMLButtonElement>("status");
  private banner = byId("error-banner");
  private dialog = byId<HTMLDialogElement>("status-dialog");
  private statusText = byId("status-text");
  private connected = false;
  private last: RunInfo | null = null;

  constructor(private readonly connection: Connection) {
    this.stop.addEventListener("click", () => void this.act("stop"));
    this.start.addEventListener("click", () => void this.act("start"));
    this.status.addEventListener("click", () => void this.showStatus());
  }

  setConnected(connected: boolean): void {
    this.connected = connected;
    if (this.last) this.update(this.last);
    else this.status.disabled = !connected;
  }

  update(run: RunInfo): void {
    this.last = run;
    const state = run.running ? "running" : run.number > 0 ? "ended" : "idle";
    if (this.state.dataset.runState !== state) {
      this.state.dataset.runState = state;
      this.state.textContent = state;
    }
    this.number.textContent = run.number > 0 ? `run ${run.number}` : "";
    this.elapsed.textContent = run.number > 0 ? elapsedText(run.elapsed) : "";
    this.stop.disabled = !this.connected || !run.running;
    this.start.disabled = !this.connected || run.running || !run.can_start;
    this.status.disabled = !this.connected;
    if (run.error) {
      const text = run.error.node ? `${run.error.node} failed: ${run.error.text}` : run.error.text;
      if (this.banner.textContent !== text) this.banner.textContent = text;
      this.banner.dataset.node = run.error.node;
      this.banner.hidden = false;
    } else {
      this.banner.hidden = true;
      this.banner.textContent = "";
    }
  }

  private async act(type: "stop" | "start"): Promise<void> {
    const button = type === "stop" ? this.stop : this.start;
    button.disabled = true;
    const reply = await this.connection.request(type);
    if (!reply.ok) {
      button.title = reply.error ?? "refused";
      if (this.last) this.update(this.last);
    }
  }

  private async showStatus(): Promise<void> {
    const reply = await this.connection.request("status");
    this.statusText.textContent = reply.ok ? String(reply.text ?? "") : `status refused: ${reply.error ?? ""}`;
    if (!this.dialog.open) this.dialog.showModal();
  }
}
