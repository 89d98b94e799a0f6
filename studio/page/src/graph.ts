// The network as a picture: elkjs lays the tree out (layered, left to right, nested networks as
// compound nodes with their terminals as ports) and the page draws it in SVG. Node boxes take
// their colour from their live state; each edge into a plain node shows its queue's fill.
import ELK from "elkjs/lib/elk.bundled.js";
import type { ElkExtendedEdge, ElkNode, ElkPort } from "elkjs/lib/elk-api";
import { svg } from "./dom";
import type { EdgeInfo, Hello, NodeInfo, NodeState, NodeStateName } from "./protocol";

export const STATES: NodeStateName[] = ["stepping", "waiting", "blocked", "finished", "failed", "idle"];

export interface GraphEvents {
  hover(path: string | null): void;
  select(path: string): void;
  scope(path: string, output: string): void;
}

const PORT = 8;
const LINE = 16;
const CHAR = 7.2; // average width of a character of the box font, for sizing boxes and labels

interface FillMark {
  text: SVGTextElement;
  bar: SVGRectElement;
  width: number;
}

function portId(path: string, side: "in" | "out", name: string): string {
  return JSON.stringify([path, side, name]);
}

function textWidth(text: string): number {
  return Math.ceil(text.length * CHAR);
}

export class Graph {
  private readonly elk = new ELK();
  private nodes: NodeInfo[] = [];
  private edges: EdgeInfo[] = [];
  private byPath = new Map<string, NodeInfo>();
  private folded = new Set<string>();
  private nodeBoxes = new Map<string, SVGGElement>();
  private fills = new Map<string, FillMark>();
  private lastState: NodeState[] = [];
  private selected: string | null = null;
  private generation = 0;
  private boundaryInfo = new Map<string, { side: "in" | "out"; name: string }>();
  private portInfo = new Map<string, { side: "in" | "out"; name: string }>();

  constructor(
    private readonly container: HTMLElement,
    private readonly events: GraphEvents,
  ) {}

  // A new structure (every hello): folds of groups that still exist are kept.
  async show(hello: Hello): Promise<void> {
    this.nodes = hello.nodes;
    this.edges = hello.edges;
    this.byPath = new Map(hello.nodes.map((n) => [n.path, n]));
    for (const path of [...this.folded]) if (!this.byPath.get(path)?.network) this.folded.delete(path);
    await this.layout();
  }

  toggle(path: string): Promise<void> {
    if (this.folded.has(path)) this.folded.delete(path);
    else this.folded.add(path);
    return this.layout();
  }

  isPlain(path: string): boolean {
    const n = this.byPath.get(path);
    return n !== undefined && !n.network;
  }

  setSelected(path: string | null): void {
    if (this.selected) this.nodeBoxes.get(this.selected)?.classList.remove("selected");
    this.selected = path;
    if (path) this.nodeBoxes.get(path)?.classList.add("selected");
  }

  update(states: NodeState[]): void {
    this.lastState = states;
    for (const s of states) {
      const box = this.nodeBoxes.get(s.path);
      if (box && box.dataset.state !== s.state) box.dataset.state = s.state;
      for (const input of s.inputs) {
        const mark = this.fills.get(`${s.path}|${input.name}`);
        if (!mark) continue;
        const cap = input.capacity > 0 ? input.capacity : 0;
        const text = cap > 0 ? `${input.fill}/${cap}` : `${input.fill}`;
        if (mark.text.textContent !== text) mark.text.textContent = text;
        const share = cap > 0 ? Math.min(1, input.fill / cap) : input.fill > 0 ? 1 : 0;
        mark.bar.setAttribute("width", String(Math.max(0, share * mark.width)));
        mark.bar.classList.toggle("full", cap > 0 && input.fill >= cap);
      }
    }
  }

  // Whether a node sits inside a folded group (and so is not drawn).
  private hidden(path: string): boolean {
    let parent = this.byPath.get(path)?.parent ?? "";
    while (parent !== "") {
      if (this.folded.has(parent)) return true;
      parent = this.byPath.get(parent)?.parent ?? "";
    }
    return false;
  }

  // The network whose wiring holds the edge ("" for the top).
  private level(edge: EdgeInfo): string {
    if (edge.from === "" || edge.to === "") return "";
    const from = this.byPath.get(edge.from);
    const to = this.byPath.get(edge.to);
    if (from && from.parent === edge.to) return edge.to;
    if (to && to.parent === edge.from) return edge.from;
    return from ? from.parent : "";
  }

  private async layout(): Promise<void> {
    const generation = ++this.generation;
    const children = new Map<string, NodeInfo[]>();
    for (const n of this.nodes) {
      const list = children.get(n.parent) ?? [];
      list.push(n);
      children.set(n.parent, list);
    }
    const elkNodes = new Map<string, ElkNode>();
    this.portInfo.clear();
    this.boundaryInfo.clear();
    for (const n of this.nodes) {
      for (const name of n.inputs) this.portInfo.set(portId(n.path, "in", name), { side: "in", name });
      for (const name of n.outputs) this.portInfo.set(portId(n.path, "out", name), { side: "out", name });
    }
    const ports = (n: NodeInfo): ElkPort[] => [
      ...n.inputs.map((name) => ({
        id: portId(n.path, "in", name),
        width: PORT,
        height: PORT,
        layoutOptions: { "elk.port.side": "WEST" },
      })),
      ...n.outputs.map((name) => ({
        id: portId(n.path, "out", name),
        width: PORT,
        height: PORT,
        layoutOptions: { "elk.port.side": "EAST" },
      })),
    ];
    const build = (n: NodeInfo): ElkNode => {
      const label = n.network ? `${n.name} (${n.kind})` : n.name;
      const width = Math.max(90, textWidth(label) + 24, textWidth(n.kind) + 24);
      const rows = Math.max(n.inputs.length, n.outputs.length);
      const node: ElkNode = {
        id: n.path,
        ports: ports(n),
        layoutOptions: { "elk.portConstraints": "FIXED_SIDE" },
        edges: [],
      };
      if (n.network && !this.folded.has(n.path)) {
        node.layoutOptions = {
          ...node.layoutOptions,
          "elk.padding": `[top=${LINE + 14},left=18,bottom=14,right=18]`,
          "elk.nodeSize.constraints": "MINIMUM_SIZE",
          "elk.nodeSize.minimum": `(${width + 30}, 60)`,
        };
        node.children = (children.get(n.path) ?? []).map(build);
      } else {
        node.width = width;
        node.height = Math.max(2 * LINE + 14, rows * (PORT + 8) + 8);
      }
      elkNodes.set(n.path, node);
      return node;
    };
    const root: ElkNode = {
      id: "",
      layoutOptions: {
        "elk.algorithm": "layered",
        "elk.direction": "RIGHT",
        "elk.hierarchyHandling": "INCLUDE_CHILDREN",
        "elk.json.shapeCoords": "ROOT",
        "elk.json.edgeCoords": "ROOT",
        "elk.edgeLabels.placement": "CENTER",
        "elk.layered.spacing.nodeNodeBetweenLayers": "40",
        "elk.spacing.nodeNode": "22",
        "elk.spacing.edgeLabel": "2",
        "elk.padding": "[top=12,left=12,bottom=12,right=12]",
      },
      children: (children.get("") ?? []).map(build),
      edges: [],
    };
    elkNodes.set("", root);

    // The outer network's own terminals stand as small boxes at its left and right.
    const boundary = (side: "in" | "out", name: string): string => {
      const id = `|${side}|${name}`;
      if (!elkNodes.has(id)) {
        this.boundaryInfo.set(id, { side, name });
        const node: ElkNode = {
          id,
          width: textWidth(name) + 20,
          height: LINE + 8,
          ports: [
            {
              id: `${id}|port`,
              width: PORT,
              height: PORT,
              layoutOptions: { "elk.port.side": side === "in" ? "EAST" : "WEST" },
            },
          ],
          layoutOptions: {
            "elk.portConstraints": "FIXED_SIDE",
            "elk.layered.layering.layerConstraint": side === "in" ? "FIRST" : "LAST",
          },
        };
        root.children!.push(node);
        elkNodes.set(id, node);
      }
      return `${id}|port`;
    };

    const edgeInfo = new Map<string, EdgeInfo>();
    this.edges.forEach((e, i) => {
      const level = this.level(e);
      if (level !== "" && (this.folded.has(level) || this.hidden(level))) return;
      if ((e.from !== "" && !this.byPath.has(e.from)) || (e.to !== "" && !this.byPath.has(e.to))) return;
      // A terminal of the network the edge is inside is the inner side of its boundary: the
      // edge leaves an input port or enters an output port of that group.
      const source =
        e.from === "" ? boundary("in", e.output) : portId(e.from, e.from === level ? "in" : "out", e.output);
      const target =
        e.to === "" ? boundary("out", e.input) : portId(e.to, e.to === level ? "out" : "in", e.input);
      const text = `${e.output} → ${e.input}`;
      const edge: ElkExtendedEdge = {
        id: `e${i}`,
        sources: [source],
        targets: [target],
        labels: [{ text, width: textWidth(text) * 0.85 + 4, height: 12 }],
      };
      const holder = elkNodes.get(level) ?? root;
      (holder.edges ??= []).push(edge);
      edgeInfo.set(edge.id, e);
    });

    const laid = await this.elk.layout(root);
    if (generation !== this.generation) return; // a newer layout is under way
    this.draw(laid, edgeInfo);
    this.update(this.lastState);
    if (this.selected) this.setSelected(this.selected);
  }

  private draw(root: ElkNode, edgeInfo: Map<string, EdgeInfo>): void {
    const width = Math.ceil(root.width ?? 100);
    const height = Math.ceil(root.height ?? 100);
    const picture = svg("svg", {
      viewBox: `0 0 ${width} ${height}`,
      width,
      height,
      class: "graph-svg",
      role: "img",
      "aria-label": "the network",
    });
    const groups = svg("g", { class: "groups" });
    const edgeLayer = svg("g", { class: "edges" });
    const nodeLayer = svg("g", { class: "nodes" });
    picture.append(groups, edgeLayer, nodeLayer);
    this.nodeBoxes.clear();
    this.fills.clear();

    const visit = (n: ElkNode): void => {
      for (const child of n.children ?? []) {
        this.drawNode(child, groups, nodeLayer);
        visit(child);
      }
      for (const e of n.edges ?? []) this.drawEdge(e as ElkExtendedEdge, edgeInfo.get(e.id), edgeLayer);
    };
    visit(root);
    this.container.replaceChildren(picture);
  }

  private drawNode(n: ElkNode, groups: SVGGElement, nodeLayer: SVGGElement): void {
    const x = n.x ?? 0;
    const y = n.y ?? 0;
    const w = n.width ?? 0;
    const h = n.height ?? 0;
    const terminal = this.boundaryInfo.get(n.id);
    if (terminal) {
      // A terminal of the outer network.
      const { side, name } = terminal;
      const g = svg("g", { class: `boundary boundary-${side}` });
      g.append(
        svg("rect", { x, y, width: w, height: h, rx: h / 2 }),
        Object.assign(svg("text", { x: x + w / 2, y: y + h / 2 + 4, "text-anchor": "middle" }), {
          textContent: name,
        }),
      );
      nodeLayer.append(g);
      return;
    }
    const info = this.byPath.get(n.id);
    if (!info) return;
    const open = info.network && !this.folded.has(info.path);
    if (open) {
      const g = svg("g", { class: "group", "data-group": info.path });
      const title = svg("text", { x: x + 26, y: y + LINE + 2, class: "group-title" });
      title.textContent = `${info.name}`;
      const kind = svg("tspan", { class: "kind", dx: 6 });
      kind.textContent = info.kind;
      title.append(kind);
      g.append(svg("rect", { x, y, width: w, height: h, rx: 6 }), title, this.foldButton(info.path, x + 6, y + 6, "−"));
      groups.append(g);
    } else {
      const g = svg("g", {
        class: info.network ? "node folded" : "node",
        tabindex: 0,
        role: "button",
        "aria-label": `${info.path} (${info.kind})`,
      });
      if (info.network) g.dataset.group = info.path;
      else {
        g.dataset.node = info.path;
        g.dataset.state = "idle";
        this.nodeBoxes.set(info.path, g);
      }
      const name = svg("text", { x: x + w / 2, y: y + LINE + 2, "text-anchor": "middle", class: "node-name" });
      name.textContent = info.name;
      const kind = svg("text", { x: x + w / 2, y: y + 2 * LINE + 2, "text-anchor": "middle", class: "kind" });
      kind.textContent = info.kind;
      const hint = svg("title");
      hint.textContent = `${info.path}: ${info.kind}${info.dispatcher ? `, dispatcher ${info.dispatcher}` : ""}`;
      g.append(hint, svg("rect", { x, y, width: w, height: h, rx: 4, class: "box" }), name, kind);
      if (info.network) g.append(this.foldButton(info.path, x + 4, y + 4, "+"));
      else {
        g.addEventListener("mouseenter", () => this.events.hover(info.path));
        g.addEventListener("mouseleave", () => this.events.hover(null));
        g.addEventListener("click", () => this.events.select(info.path));
        g.addEventListener("keydown", (ev) => {
          if (ev.key === "Enter" || ev.key === " ") this.events.select(info.path);
        });
      }
      nodeLayer.append(g);
    }
    for (const p of n.ports ?? []) this.drawPort(info, p, open ? groups : nodeLayer);
  }

  private foldButton(path: string, x: number, y: number, sign: string): SVGGElement {
    const b = svg("g", { class: "fold", "data-fold": path, role: "button", tabindex: 0 });
    const label = svg("title");
    label.textContent = sign === "+" ? `unfold ${path}` : `fold ${path}`;
    const t = svg("text", { x: x + 7, y: y + 11, "text-anchor": "middle" });
    t.textContent = sign;
    b.append(label, svg("rect", { x, y, width: 14, height: 14, rx: 3 }), t);
    const act = (ev: Event) => {
      ev.stopPropagation();
      void this.toggle(path);
    };
    b.addEventListener("click", act);
    b.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter" || ev.key === " ") act(ev);
    });
    return b;
  }

  private drawPort(info: NodeInfo, p: ElkPort, layer: SVGGElement): void {
    const known = this.portInfo.get(p.id);
    if (!known) return;
    const { side, name } = known;
    const x = p.x ?? 0;
    const y = p.y ?? 0;
    const rect = svg("rect", { x, y, width: p.width ?? PORT, height: p.height ?? PORT, class: `port port-${side}` });
    const hint = svg("title");
    if (side === "out") {
      const g = svg("g", { class: "port-out-hook", "data-port": `${info.path}.${name}`, role: "button" });
      hint.textContent = `${name}: click to scope`;
      g.append(hint, rect);
      g.addEventListener("click", (ev) => {
        ev.stopPropagation();
        this.events.scope(info.path, name);
      });
      layer.append(g);
    } else {
      hint.textContent = name;
      rect.append(hint);
      layer.append(rect);
    }
  }

  private drawEdge(e: ElkExtendedEdge, info: EdgeInfo | undefined, layer: SVGGElement): void {
    const g = svg("g", { class: "edge" });
    for (const s of e.sections ?? []) {
      const points = [s.startPoint, ...(s.bendPoints ?? []), s.endPoint];
      g.append(svg("polyline", { points: points.map((q) => `${q.x},${q.y}`).join(" ") }));
    }
    for (const l of e.labels ?? []) {
      const t = svg("text", { x: (l.x ?? 0) + 2, y: (l.y ?? 0) + 10, class: "edge-label" });
      t.textContent = l.text ?? "";
      g.append(t);
    }
    const last = e.sections?.[e.sections.length - 1];
    if (info && last && this.isPlain(info.to)) {
      const end = last.endPoint;
      const width = 22;
      const bx = end.x - width - 2;
      const by = end.y + 5;
      const text = svg("text", { x: end.x - 2, y: end.y - 4, "text-anchor": "end", class: "fill-text" });
      text.textContent = "";
      const bar = svg("rect", { x: bx, y: by, width: 0, height: 3, class: "fill-bar" });
      g.append(svg("rect", { x: bx, y: by, width, height: 3, class: "fill-track" }), bar, text);
      this.fills.set(`${info.to}|${info.input}`, { text, bar, width });
    }
    layer.append(g);
  }
}
