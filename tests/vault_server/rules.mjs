// Fault rules of the control API: the nth matching request (and the following
// `times - 1`) is answered by the rule instead of the emulation.
import { stringify } from './rawjson.mjs';

export class RuleSet {
  constructor() {
    this.rules = [];
    this.nextId = 1;
    this.holding = [];
  }

  // A rule with `hold` (in-process use) keeps each of its requests until
  // release(): a test can then act while the request is surely unanswered.
  hold() {
    return new Promise((resolve) => this.holding.push(resolve));
  }

  release() {
    const held = this.holding;
    this.holding = [];
    for (const resume of held) resume();
  }

  add(fields) {
    const rule = {
      method: '*', path: '*', nth: 1, times: 1, delayMs: 0, drop: false,
      ...fields,
      id: this.nextId++,
      seen: 0,
    };
    this.rules.push(rule);
    return rule.id;
  }

  clear() {
    this.rules = [];
  }

  // Counts the request against every matching rule; returns the first rule
  // whose turn it is, or null.
  take(method, path) {
    let chosen = null;
    for (const rule of this.rules) {
      if (rule.method !== '*' && rule.method !== method) continue;
      if (rule.path !== '*' && rule.path !== path) continue;
      rule.seen++;
      const due = rule.seen >= rule.nth && (rule.times === 0 || rule.seen < rule.nth + rule.times);
      if (due && !chosen) chosen = rule;
    }
    return chosen;
  }
}

// The answer a rule gives, or null when the rule only delays the request.
export function ruleResponse(rule) {
  if (rule.redirect) {
    return { status: rule.status ?? 307, headers: { location: rule.redirect, ...rule.headers }, body: '' };
  }
  if (rule.status === undefined && rule.body === undefined && rule.rawBody === undefined) return null;
  let body = '';
  if (rule.rawBody !== undefined) body = rule.rawBody;
  else if (rule.body !== undefined) body = stringify(rule.body);
  const headers = body ? { 'content-type': 'application/json', ...rule.headers } : { ...rule.headers };
  return { status: rule.status ?? 200, headers, body };
}
