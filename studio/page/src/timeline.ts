// The last seconds of every dispatcher's state, one row each, from the samples the server takes
// at a fixed rate and sends with every state push.
import { byId } from "./dom";

const WINDOW_S = 10;
const ROW = 14;
const NAME_W = 130;

const COLOURS: Record<string, string> = {
  S: "#16a34a", // stepping
  W: "#bfdbfe", // waiting
  B: "#f59e0b", // blocked
  F: "#6b7280", // finished
  E: "#dc2626", // failed
  I: "#f3f4f6", // idle
};

export class Timeline {
  private canvas = byId<HTMLCanvasElement>("timeline");
  private rows = new Map<string, string>();
  private period = 0.02;

  reset(dispatchers: string[]): void {
    this.rows = new Map(dispatchers.map((d) => [d, ""]));
    this.draw();
  }

  add(period: number, samples: Record<string, string>): void {
    if (period > 0) this.period = period;
    const keep = Math.ceil(WINDOW_S / this.period);
    for (const [name, letters] of Object.entries(samples)) {
      const row = (this.rows.get(name) ?? "") + letters;
      this.rows.set(name, row.length > keep ? row.slice(row.length - keep) : row);
    }
    this.draw();
  }

  private draw(): void {
    const names = [...this.rows.keys()];
    const width = Math.max(300, this.canvas.clientWidth || 600);
    const height = Math.max(ROW, names.length * ROW);
    if (this.canvas.width !== width) this.canvas.width = width;
    if (this.canvas.height !== height) this.canvas.height = height;
    const ctx = this.canvas.getContext("2d");
    if (!ctx) return;
    ctx.clearRect(0, 0, width, height);
    const keep = Math.ceil(WINDOW_S / this.period);
    const cell = (width - NAME_W) / keep;
    ctx.font = "11px system-ui, sans-serif";
    ctx.textBaseline = "middle";
    names.forEach((name, r) => {
      const y = r * ROW;
      ctx.fillStyle = "#374151";
      ctx.fillText(name.length > 20 ? `${name.slice(0, 19)}…` : name, 2, y + ROW / 2);
      const row = this.rows.get(name) ?? "";
      const start = width - row.length * cell;
      // Runs of one letter as one rectangle.
      let i = 0;
      while (i < row.length) {
        let j = i + 1;
        while (j < row.length && row[j] === row[i]) j++;
        ctx.fillStyle = COLOURS[row[i]] ?? "#ffffff";
        ctx.fillRect(start + i * cell, y + 1, (j - i) * cell + 0.5, ROW - 2);
        i = j;
      }
    });
  }
}
