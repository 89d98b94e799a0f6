// Scopes: the live values of an output. A number is a scrolling strip chart (uPlot), a boolean
// a timeline strip, an audio frame per-channel level meters and a scrolling spectrogram, any
// other value its last texts. The server's tap is bounded and lossy; each scope shows how many
// values it dropped.
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { el } from "./dom";
import type { Connection } from "./connection";
import type { FrameValue, ScopeMessage, ScopeValue } from "./protocol";

const WINDOW_S = 10;
const MAX_POINTS = 5000;
const MAX_TEXTS = 20;
const FLOOR_DB = -90;
const PALETTE = ["#2563eb", "#dc2626", "#16a34a", "#9333ea", "#ea580c", "#0891b2", "#4b5563", "#ca8a04"];

type Kind = "number" | "bool" | "frame" | "text";

function kindOf(v: ScopeValue): Kind {
  if (typeof v === "number") return "number";
  if (typeof v === "boolean") return "bool";
  if (v && typeof v === "object" && "frame" in v) return "frame";
  return "text";
}

function textOf(v: ScopeValue): string {
  if (v && typeof v === "object" && "text" in v) return String(v.text);
  return JSON.stringify(v);
}

function db(v: number): string {
  return Number.isFinite(v) ? v.toFixed(1) : "-∞";
}

// What one kind of scope draws; it receives values with the times (seconds, page clock) they are
// placed at.
interface View {
  add(times: number[], values: ScopeValue[]): void;
  resize(width: number): void;
  destroy(): void;
}

class NumberView implements View {
  private xs: number[] = [];
  private ys: number[] = [];
  private plot: uPlot;
  constructor(host: HTMLElement, width: number) {
    this.plot = new uPlot(
      {
        width,
        height: 140,
        legend: { show: false },
        cursor: { show: false },
        scales: { x: { time: false } },
        axes: [{ label: "s", size: 30 }, { size: 50 }],
        series: [{}, { stroke: PALETTE[0], width: 1.5, points: { show: false } }],
      },
      [[], []],
      host,
    );
  }
  add(times: number[], values: ScopeValue[]): void {
    for (let i = 0; i < values.length; i++) {
      const v = values[i];
      if (typeof v !== "number") continue;
      this.xs.push(times[i]);
      this.ys.push(v);
    }
    const now = times[times.length - 1] ?? 0;
    let cut = 0;
    while (cut < this.xs.length && this.xs[cut] < now - WINDOW_S) cut++;
    cut = Math.max(cut, this.xs.length - MAX_POINTS);
    if (cut > 0) {
      this.xs.splice(0, cut);
      this.ys.splice(0, cut);
    }
    this.plot.batch(() => {
      this.plot.setData([this.xs.map((x) => x - now), this.ys], false);
      this.plot.setScale("x", { min: -WINDOW_S, max: 0 });
    });
  }
  resize(width: number): void {
    this.plot.setSize({ width, height: 140 });
  }
  destroy(): void {
    this.plot.destroy();
  }
}

// A strip whose colour shows true or false over the last seconds.
class BoolView implements View {
  private canvas: HTMLCanvasElement;
  private samples: { t: number; v: boolean }[] = [];
  private last: HTMLElement;
  constructor(host: HTMLElement, width: number) {
    this.canvas = el("canvas", { class: "bool-strip", height: "24" });
    this.canvas.width = width;
    this.last = el("span", { class: "bool-last" }, "–");
    host.append(this.canvas, this.last);
  }
  add(times: number[], values: ScopeValue[]): void {
    values.forEach((v, i) => {
      if (typeof v === "boolean") this.samples.push({ t: times[i], v });
    });
    const now = times[times.length - 1] ?? 0;
    while (this.samples.length > 1 && this.samples[1].t < now - WINDOW_S) this.samples.shift();
    const latest = this.samples[this.samples.length - 1];
    if (latest) {
      this.last.textContent = String(latest.v);
      this.last.dataset.value = String(latest.v);
    }
    const ctx = this.canvas.getContext("2d");
    if (!ctx) return;
    const w = this.canvas.width;
    const h = this.canvas.height;
    ctx.fillStyle = "#e5e7eb";
    ctx.fillRect(0, 0, w, h);
    const x = (t: number) => ((t - (now - WINDOW_S)) / WINDOW_S) * w;
    for (let i = 0; i < this.samples.length; i++) {
      const s = this.samples[i];
      const end = i + 1 < this.samples.length ? this.samples[i + 1].t : now;
      if (!s.v) continue;
      ctx.fillStyle = "#16a34a";
      const x0 = Math.max(0, x(s.t));
      ctx.fillRect(x0, 2, Math.max(1, x(end) - x0), h - 4);
    }
  }
  resize(width: number): void {
    this.canvas.width = width;
  }
  destroy(): void {}
}

// Level meters (rms bar, peak tick, in dBFS) per channel and a spectrogram of channel 0 that
// scrolls one column per frame.
class FrameView implements View {
  private meters: { bar: HTMLElement; peak: HTMLElement; text: HTMLElement; meter: HTMLElement }[] = [];
  private meterBox: HTMLElement;
  private canvas: HTMLCanvasElement;
  private info: HTMLElement;
  constructor(host: HTMLElement, width: number) {
    this.meterBox = el("div", { class: "meters" });
    this.canvas = el("canvas", { class: "spectrogram", height: "96" });
    this.canvas.width = width;
    this.info = el("div", { class: "muted frame-info" });
    host.append(this.meterBox, this.canvas, this.info);
  }
  private ensureMeters(channels: number): void {
    while (this.meters.length < channels) {
      const i = this.meters.length;
      const bar = el("div", { class: "meter-bar" });
      const peak = el("div", { class: "meter-peak" });
      const text = el("span", { class: "meter-text" }, "–");
      const meter = el("div", { class: "meter", "data-channel": String(i), "data-level": String(FLOOR_DB) },
        el("span", { class: "meter-name" }, `ch ${i}`),
        el("div", { class: "meter-track" }, bar, peak),
        text,
      );
      this.meterBox.append(meter);
      this.meters.push({ bar, peak, text, meter });
    }
  }
  add(_times: number[], values: ScopeValue[]): void {
    const frames = values.filter((v): v is FrameValue => kindOf(v) === "frame");
    if (frames.length === 0) return;
    const latest = frames[frames.length - 1];
    this.ensureMeters(latest.rms.length);
    const share = (v: number) => `${Math.max(0, Math.min(100, ((v - FLOOR_DB) / -FLOOR_DB) * 100))}%`;
    latest.rms.forEach((rms, i) => {
      const m = this.meters[i];
      const peak = latest.peak[i] ?? rms;
      m.bar.style.width = share(rms);
      m.peak.style.left = share(peak);
      m.text.textContent = `${db(rms)} / ${db(peak)} dBFS`;
      m.meter.dataset.level = Number.isFinite(rms) ? rms.toFixed(2) : String(FLOOR_DB);
    });
    this.info.textContent = `frame ${latest.frame}, ${latest.rate} Hz`;
    this.drawSpectra(frames);
  }
  private drawSpectra(frames: FrameValue[]): void {
    const ctx = this.canvas.getContext("2d");
    if (!ctx) return;
    const w = this.canvas.width;
    const h = this.canvas.height;
    const n = Math.min(frames.length, w);
    ctx.drawImage(this.canvas, -n, 0);
    frames.slice(-n).forEach((f, i) => {
      const bins = f.spectrum.length;
      if (bins === 0) return;
      const x = w - n + i;
      for (let b = 0; b < bins; b++) {
        const level = Math.max(0, Math.min(1, (f.spectrum[b] - FLOOR_DB) / -FLOOR_DB));
        // Dark blue for quiet, through teal to pale yellow for loud.
        const r = Math.round(20 + 235 * level * level);
        const g = Math.round(30 + 200 * level);
        const bl = Math.round(80 + 80 * (1 - level));
        ctx.fillStyle = `rgb(${r},${g},${bl})`;
        const y0 = h - ((b + 1) * h) / bins;
        ctx.fillRect(x, y0, 1, Math.ceil(h / bins));
      }
    });
  }
  resize(width: number): void {
    this.canvas.width = width;
  }
  destroy(): void {}
}

class TextView implements View {
  private list: HTMLOListElement;
  constructor(host: HTMLElement) {
    this.list = el("ol", { class: "texts" });
    host.append(this.list);
  }
  add(_times: number[], values: ScopeValue[]): void {
    for (const v of values.slice(-MAX_TEXTS)) this.list.prepend(el("li", {}, textOf(v)));
    while (this.list.children.length > MAX_TEXTS) this.list.lastElementChild?.remove();
  }
  resize(): void {}
  destroy(): void {}
}

interface Open {
  key: string; // "path.output"
  path: string;
  output: string;
  id: number | null; // the server's scope number; null until subscribed (again)
  element: HTMLElement;
  body: HTMLElement;
  status: HTMLElement;
  dropped: HTMLElement;
  view: View | null;
  lastTime: number;
}

export class Scopes {
  private open = new Map<string, Open>();
  private byId = new Map<number, Open>();
  private observer: ResizeObserver;

  constructor(
    private readonly container: HTMLElement,
    private readonly empty: HTMLElement,
    private readonly connection: Connection,
  ) {
    this.observer = new ResizeObserver(() => {
      for (const s of this.open.values()) s.view?.resize(this.width());
    });
    this.observer.observe(container);
  }

  private width(): number {
    return Math.max(200, Math.floor(this.container.clientWidth - 16));
  }

  async add(path: string, output: string): Promise<void> {
    const key = `${path}.${output}`;
    const existing = this.open.get(key);
    if (existing) {
      existing.element.scrollIntoView({ block: "nearest" });
      return;
    }
    const status = el("span", { class: "muted" }, "subscribing…");
    const dropped = el("span", { class: "dropped", "data-dropped": "0" }, "dropped 0");
    const close = el("button", { type: "button", class: "close", title: "close this scope" }, "×");
    const body = el("div", { class: "scope-body" });
    const element = el("div", { class: "scope", "data-scope": key },
      el("div", { class: "scope-head" }, el("strong", {}, key), status, dropped, close),
      body,
    );
    const s: Open = { key, path, output, id: null, element, body, status, dropped, view: null, lastTime: 0 };
    this.open.set(key, s);
    this.empty.hidden = true;
    this.container.append(element);
    close.addEventListener("click", () => void this.remove(s));
    await this.subscribe(s);
  }

  private async subscribe(s: Open): Promise<void> {
    const reply = await this.connection.request("subscribe", { path: s.path, output: s.output });
    if (this.open.get(s.key) !== s) {
      // Closed while the request was out.
      if (reply.ok && typeof reply.scope === "number") void this.connection.request("unsubscribe", { scope: reply.scope });
      return;
    }
    if (!reply.ok || typeof reply.scope !== "number") {
      s.status.textContent = reply.error ?? "refused";
      s.status.className = "note refused";
      return;
    }
    s.id = reply.scope;
    this.byId.set(s.id, s);
    s.status.textContent = typeof reply.kind === "string" && reply.kind !== "unknown" ? reply.kind : "waiting for values";
    s.status.className = "muted";
  }

  private async remove(s: Open): Promise<void> {
    this.open.delete(s.key);
    s.element.remove();
    s.view?.destroy();
    this.empty.hidden = this.open.size > 0;
    if (s.id !== null) {
      this.byId.delete(s.id);
      await this.connection.request("unsubscribe", { scope: s.id });
    }
  }

  // A new connection has no scopes: subscribe the open ones again.
  resubscribe(): void {
    this.byId.clear();
    for (const s of this.open.values()) {
      s.id = null;
      void this.subscribe(s);
    }
  }

  receive(m: ScopeMessage): void {
    const s = this.byId.get(m.scope);
    if (!s || m.values.length === 0) {
      if (s) this.showDropped(s, m.dropped);
      return;
    }
    if (!s.view) {
      const kind = kindOf(m.values[0]);
      s.status.textContent = kind;
      s.view =
        kind === "number"
          ? new NumberView(s.body, this.width())
          : kind === "bool"
            ? new BoolView(s.body, this.width())
            : kind === "frame"
              ? new FrameView(s.body, this.width())
              : new TextView(s.body);
    }
    // Values carry no time of their own: spread a batch evenly since the previous one.
    const now = performance.now() / 1000;
    const from = s.lastTime > 0 && now - s.lastTime < 1 ? s.lastTime : now - 0.05;
    const n = m.values.length;
    const times = m.values.map((_, i) => from + ((now - from) * (i + 1)) / n);
    s.lastTime = now;
    s.view.add(times, m.values);
    this.showDropped(s, m.dropped);
  }

  private showDropped(s: Open, dropped: number): void {
    const text = `dropped ${dropped}`;
    if (s.dropped.textContent !== text) {
      s.dropped.textContent = text;
      s.dropped.dataset.dropped = String(dropped);
      s.dropped.classList.toggle("some", dropped > 0);
    }
  }
}
