// The metrics of one node (the one under the pointer, else the one last clicked), refreshed
// with every state push, with a scope button per output.
import { el, ms } from "./dom";
import type { NodeInfo, NodeState } from "./protocol";

export class NodePanel {
  private info: NodeInfo | null = null;
  private fields = new Map<string, HTMLElement>();
  private inputsBody: HTMLTableSectionElement | null = null;
  private countsList: HTMLElement | null = null;

  constructor(
    private readonly container: HTMLElement,
    private readonly scope: (path: string, output: string) => void,
  ) {}

  show(info: NodeInfo | null, state: NodeState | undefined): void {
    if (info?.path !== this.info?.path) this.build(info);
    if (state) this.update(state);
  }

  get path(): string | null {
    return this.info?.path ?? null;
  }

  private build(info: NodeInfo | null): void {
    this.info = info;
    this.fields.clear();
    if (!info) {
      this.container.replaceChildren(el("p", { class: "muted" }, "Hover or click a node to see its metrics."));
      return;
    }
    const rows: [string, string][] = [
      ["state", "State"],
      ["steps", "Steps"],
      ["steps_per_second", "Steps/s"],
      ["busy", "Busy"],
      ["blocked", "Blocked"],
      ["waiting", "Waiting"],
      ["declined", "Declined"],
      ["errors", "Errors"],
    ];
    const table = el("table", { class: "metrics" });
    for (const [key, label] of rows) {
      const value = el("td", { "data-field": key }, "–");
      if (key === "steps") value.dataset.steps = "0";
      this.fields.set(key, value);
      table.append(el("tr", {}, el("th", {}, label), value));
    }
    this.countsList = el("div", { class: "counts" });
    const inputs = el("table", { class: "inputs" });
    inputs.append(
      el(
        "thead",
        {},
        el("tr", {}, ...["input", "fill", "cap", "high", "dropped"].map((h) => el("th", {}, h))),
      ),
    );
    this.inputsBody = el("tbody");
    inputs.append(this.inputsBody);
    const scopes = el("div", { class: "scope-buttons" });
    for (const output of info.outputs) {
      const b = el("button", { type: "button", "data-scope-button": `${info.path}.${output}` }, `scope ${output}`);
      b.addEventListener("click", () => this.scope(info.path, output));
      scopes.append(b);
    }
    this.container.replaceChildren(
      el("div", { class: "node-title" }, el("strong", {}, info.path), " ", el("span", { class: "kind" }, info.kind)),
      el("div", { class: "muted" }, `dispatcher ${info.dispatcher || "–"}`),
      table,
      this.countsList,
      info.inputs.length ? inputs : el("span"),
      scopes,
    );
  }

  private update(s: NodeState): void {
    const set = (key: string, text: string) => {
      const f = this.fields.get(key);
      if (f && f.textContent !== text) f.textContent = text;
    };
    set("state", s.state);
    set("steps", String(s.steps));
    const steps = this.fields.get("steps");
    if (steps) steps.dataset.steps = String(s.steps);
    set("steps_per_second", s.steps_per_second.toFixed(1));
    set("busy", ms(s.busy_ns));
    set("blocked", ms(s.blocked_ns));
    set("waiting", ms(s.waiting_ns));
    set("declined", String(s.declined));
    set("errors", String(s.errors));
    if (this.countsList) {
      const entries = Object.entries(s.counts ?? {});
      this.countsList.replaceChildren(
        ...entries.map(([k, v]) => el("span", { class: "count" }, `${k} ${v}`)),
      );
    }
    if (this.inputsBody) {
      this.inputsBody.replaceChildren(
        ...s.inputs.map((i) =>
          el(
            "tr",
            {},
            el("td", {}, i.name),
            el("td", {}, String(i.fill)),
            el("td", {}, i.capacity > 0 ? String(i.capacity) : "∞"),
            el("td", {}, String(i.high_water)),
            el("td", {}, String(i.dropped)),
          ),
        ),
      );
    }
  }
}
