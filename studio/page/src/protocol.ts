// The messages the studio server and the page exchange over the WebSocket (JSON, one object a
// message, "type" first). The server is the authority: the page keeps no state it cannot
// rebuild from a fresh "hello".

export type Value = number | boolean | string;

export interface NodeInfo {
  path: string;
  name: string;
  kind: string;
  parent: string;
  network: boolean;
  dispatcher: string;
  inputs: string[];
  outputs: string[];
}

export interface EdgeInfo {
  from: string;
  output: string;
  to: string;
  input: string;
}

export interface ParameterInfo {
  path: string;
  type: "bool" | "int" | "float" | "text";
  value: Value;
  default: Value;
  min?: number;
  max?: number;
  choices: Value[];
  unit: string;
  description: string;
  fixed_during_run: boolean;
}

export interface SettingInfo {
  path: string;
  value: Value;
  parameter: string;
}

export interface RunInfo {
  number: number;
  running: boolean;
  elapsed: number;
  error: null | { node: string; text: string };
  can_start: boolean;
}

export interface InputState {
  name: string;
  fill: number;
  capacity: number;
  high_water: number;
  dropped: number;
  received: number;
}

export type NodeStateName = "stepping" | "waiting" | "blocked" | "finished" | "failed" | "idle";

export interface NodeState {
  path: string;
  state: NodeStateName;
  steps: number;
  steps_per_second: number;
  declined: number;
  busy_ns: number;
  blocked_ns: number;
  waiting_ns: number;
  errors: number;
  counts: Record<string, number>;
  inputs: InputState[];
}

export interface Hello {
  type: "hello";
  version: number;
  network: string;
  rate_hz: number;
  can_start: boolean;
  nodes: NodeInfo[];
  edges: EdgeInfo[];
  parameters: ParameterInfo[];
  settings: SettingInfo[];
  run: RunInfo;
}

export interface StateMessage {
  type: "state";
  time: number;
  lost: number;
  run: RunInfo;
  nodes: NodeState[];
  timeline?: { period: number; dispatchers: Record<string, string> };
}

export interface Changed {
  type: "changed";
  path: string;
  parameter: boolean;
  value: Value;
}

export interface Reply {
  type: "reply";
  id: number | string | null;
  ok: boolean;
  error?: string;
  [field: string]: unknown;
}

export interface FrameValue {
  frame: number;
  rms: number[];
  peak: number[];
  spectrum: number[];
  rate: number;
}

export type ScopeValue = number | boolean | FrameValue | { text: string };

export interface ScopeMessage {
  type: "scope";
  scope: number;
  dropped: number;
  values: ScopeValue[];
}

export type ServerMessage = Hello | StateMessage | Changed | Reply | ScopeMessage;
