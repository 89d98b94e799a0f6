// The studio page: one connection, and the views it feeds.
import "./style.css";
import { Connection } from "./connection";
import { byId, el } from "./dom";
import { Graph, STATES } from "./graph";
import { NodePanel } from "./nodepanel";
import { Parameters } from "./params";
import type { Hello, NodeInfo, NodeState, ServerMessage } from "./protocol";
import { Run } from "./run";
import { Scopes } from "./scopes";
import { Timeline } from "./timeline";

const connection = new Connection(Connection.urlFor(window.location), byId("connection"));
const run = new Run(connection);
const timeline = new Timeline();
const scopes = new Scopes(byId("scopes"), byId("scopes-empty"), connection);
const params = new Parameters(byId("params"), byId("settings"), connection);
const panel = new NodePanel(byId("node-metrics"), (path, output) => void scopes.add(path, output));

let infos = new Map<string, NodeInfo>();
let states = new Map<string, NodeState>();
let hovered: string | null = null;
let selected: string | null = null;

function showPanel(): void {
  const path = hovered ?? selected;
  panel.show(path ? (infos.get(path) ?? null) : null, path ? states.get(path) : undefined);
}

const graph = new Graph(byId("graph"), {
  hover(path) {
    hovered = path;
    showPanel();
  },
  select(path) {
    selected = selected === path ? null : path;
    graph.setSelected(selected);
    showPanel();
  },
  scope(path, output) {
    void scopes.add(path, output);
  },
});

byId("legend").append(
  ...STATES.map((s) => el("span", { class: "legend-item", "data-state": s }, el("i", { class: "swatch" }), s)),
);

function onHello(hello: Hello): void {
  document.title = `${hello.network} · zelk studio`;
  byId("network-name").textContent = hello.network;
  infos = new Map(hello.nodes.map((n) => [n.path, n]));
  states = new Map();
  if (selected && !infos.has(selected)) selected = null;
  void graph.show(hello);
  params.show(hello.parameters, hello.settings);
  timeline.reset([...new Set(hello.nodes.filter((n) => !n.network && n.dispatcher).map((n) => n.dispatcher))]);
  run.setConnected(true);
  run.update(hello.run);
  scopes.resubscribe();
  showPanel();
}

connection.onMessage((m: ServerMessage) => {
  switch (m.type) {
    case "hello":
      onHello(m);
      break;
    case "state":
      states = new Map(m.nodes.map((n) => [n.path, n]));
      graph.update(m.nodes);
      run.update(m.run);
      if (m.timeline) timeline.add(m.timeline.period, m.timeline.dispatchers);
      byId("lost").textContent = m.lost > 0 ? `lost ${m.lost}` : "";
      if (hovered ?? selected) showPanel();
      break;
    case "changed":
      params.changed(m.path, m.value);
      break;
    case "scope":
      scopes.receive(m);
      break;
    case "reply":
      break;
  }
});

const fit = byId<HTMLInputElement>("fit");
fit.addEventListener("change", () => byId("graph").classList.toggle("fit", fit.checked));

connection.onStatus((connected) => run.setConnected(connected));

connection.open();
