// A control for every parameter of the tree (slider and number field for a bounded number, a
// number field for an unbounded one, a checkbox, a choice, a text field) and a text field for
// every setting. A change sends "set"; the row then shows a brief mark or the refusal, and the
// control shows the value the network holds.
import { el } from "./dom";
import type { Connection } from "./connection";
import type { ParameterInfo, SettingInfo, Value } from "./protocol";

interface Row {
  path: string;
  element: HTMLElement;
  note: HTMLElement;
  // Shows `value` in the control without sending anything.
  show(value: Value): void;
  value: Value;
}

// A setting's text as the type of the value it holds: numbers stay numbers and booleans stay
// booleans where the text reads as one; otherwise the text itself.
function parseLike(text: string, like: Value): Value {
  if (typeof like === "number") {
    const n = Number(text.trim());
    return text.trim() !== "" && Number.isFinite(n) ? n : text;
  }
  if (typeof like === "boolean") {
    if (text.trim() === "true") return true;
    if (text.trim() === "false") return false;
  }
  return text;
}

function valueText(value: Value): string {
  return typeof value === "string" ? value : JSON.stringify(value);
}

export class Parameters {
  private rows = new Map<string, Row>();

  constructor(
    private readonly params: HTMLElement,
    private readonly settings: HTMLElement,
    private readonly connection: Connection,
  ) {}

  show(parameters: ParameterInfo[], settings: SettingInfo[]): void {
    this.rows.clear();
    this.params.replaceChildren(
      ...(parameters.length ? parameters.map((p) => this.parameterRow(p)) : [el("p", { class: "muted" }, "No parameters.")]),
    );
    this.settings.replaceChildren(
      ...(settings.length ? settings.map((s) => this.settingRow(s)) : [el("p", { class: "muted" }, "No settings.")]),
    );
  }

  // A change from anywhere (this page, another page, the host). A control being edited keeps
  // what the user typed until it loses the focus, then shows the value the network holds.
  changed(path: string, value: Value): void {
    const row = this.rows.get(path);
    if (!row) return;
    row.value = value;
    this.present(row);
  }

  // Shows the value the network holds, unless one of the row's inputs has the focus: that one
  // keeps what the user is typing until it loses the focus (a late answer to an earlier change
  // must not overwrite it, nor turn the next Enter into a send of the old value).
  private present(row: Row): void {
    const active = document.activeElement;
    if (active instanceof HTMLElement && row.element.contains(active) && active.tagName === "INPUT") {
      active.addEventListener("blur", () => row.show(row.value), { once: true });
    } else {
      row.show(row.value);
    }
  }

  private async send(row: Row, value: Value): Promise<void> {
    row.note.textContent = "…";
    row.note.className = "note pending";
    const reply = await this.connection.request("set", { path: row.path, value });
    if (reply.ok) {
      row.value = (reply.value as Value | undefined) ?? value;
      this.present(row);
      row.note.textContent = "✓ applied";
      row.note.className = "note applied";
      window.setTimeout(() => {
        if (row.note.className === "note applied") row.note.textContent = "";
      }, 1500);
    } else {
      row.show(row.value);
      row.note.textContent = reply.error ?? "refused";
      row.note.className = "note refused";
    }
  }

  private parameterRow(p: ParameterInfo): HTMLElement {
    const label = el("label", { class: "param-name", title: p.description || p.path }, p.path);
    const unit = el("span", { class: "unit" }, p.unit);
    const note = el("span", { class: "note", "aria-live": "polite" });
    const controls = el("span", { class: "param-controls" });
    const element = el("div", { class: "param", "data-param": p.path, "data-type": p.type }, label, controls, unit, note);
    const row: Row = { path: p.path, element, note, value: p.value, show: () => {} };
    const id = `param-${this.rows.size}`;
    label.setAttribute("for", id);

    if (p.choices.length > 0) {
      const select = el("select", { id });
      p.choices.forEach((c, i) => select.append(el("option", { value: String(i) }, valueText(c))));
      row.show = (v) => {
        const i = p.choices.findIndex((c) => c === v);
        if (i >= 0) select.value = String(i);
      };
      select.addEventListener("change", () => void this.send(row, p.choices[Number(select.value)]));
      controls.append(select);
    } else if (p.type === "bool") {
      const box = el("input", { id, type: "checkbox" });
      row.show = (v) => {
        box.checked = v === true;
      };
      box.addEventListener("change", () => void this.send(row, box.checked));
      controls.append(box);
    } else if (p.type === "int" || p.type === "float") {
      const step = p.type === "int" ? "1" : "any";
      const number = el("input", { id, type: "number", step, class: "number" });
      const toValue = (text: string): number | null => {
        const n = Number(text);
        if (text.trim() === "" || !Number.isFinite(n)) return null;
        return p.type === "int" ? Math.round(n) : n;
      };
      if (p.min !== undefined) number.min = String(p.min);
      if (p.max !== undefined) number.max = String(p.max);
      if (p.min !== undefined && p.max !== undefined) {
        const slider = el("input", {
          type: "range",
          min: String(p.min),
          max: String(p.max),
          step: p.type === "int" ? "1" : String((p.max - p.min) / 1000 || "any"),
          "aria-label": p.path,
        });
        row.show = (v) => {
          slider.value = String(v);
          number.value = String(v);
        };
        // Dragging previews in the number field; the value goes out when the slider is let go
        // (and with arrow keys, at every step).
        slider.addEventListener("input", () => {
          number.value = slider.value;
        });
        slider.addEventListener("change", () => {
          const v = toValue(slider.value);
          if (v !== null) void this.send(row, v);
        });
        controls.append(slider);
      } else {
        row.show = (v) => {
          number.value = String(v);
        };
      }
      number.addEventListener("change", () => {
        const v = toValue(number.value);
        if (v === null) row.show(row.value);
        else void this.send(row, v);
      });
      controls.append(number);
    } else {
      const text = el("input", { id, type: "text", class: "text" });
      row.show = (v) => {
        text.value = valueText(v);
      };
      text.addEventListener("change", () => void this.send(row, text.value));
      controls.append(text);
    }
    row.show(p.value);
    this.rows.set(p.path, row);
    return element;
  }

  private settingRow(s: SettingInfo): HTMLElement {
    const id = `setting-${this.rows.size}`;
    const label = el("label", { class: "param-name", for: id }, s.path);
    const text = el("input", { id, type: "text", class: "text" });
    const note = el("span", { class: "note", "aria-live": "polite" });
    const element = el("div", { class: "param setting", "data-param": s.path }, label, text, note);
    const row: Row = {
      path: s.path,
      element,
      note,
      value: s.value,
      show: (v) => {
        text.value = valueText(v);
      },
    };
    if (s.parameter) {
      text.disabled = true;
      text.title = `set by the parameter ${s.parameter}`;
      note.textContent = `← ${s.parameter}`;
    } else {
      text.addEventListener("change", () => void this.send(row, parseLike(text.value, row.value)));
    }
    row.show(s.value);
    this.rows.set(s.path, row);
    return element;
  }
}
