// Parsing of ACL policies in their HCL form and capability checks.
//   path "secret/data/*" { capabilities = ["create", "read"] }
// A path ending in "*" is a prefix glob; "+" stands for one path segment.
// As on a real server the most specific matching rule decides: an exact path
// beats any glob, a longer glob prefix beats a shorter one.

export const CAPABILITIES = new Set(['create', 'read', 'update', 'patch', 'delete', 'list', 'sudo', 'deny', 'subscribe']);

export const DEFAULT_POLICY = `
# Allow tokens to look up their own properties
path "auth/token/lookup-self" { capabilities = ["read"] }
path "auth/token/renew-self" { capabilities = ["update"] }
path "auth/token/revoke-self" { capabilities = ["update"] }
path "sys/capabilities-self" { capabilities = ["update"] }
path "sys/internal/ui/resultant-acl" { capabilities = ["read"] }
path "cubbyhole/*" { capabilities = ["create", "read", "update", "delete", "list"] }
`;

function tokenize(text) {
  const tokens = [];
  const re = /\s+|#[^\n]*|\/\/[^\n]*|\/\*[\s\S]*?\*\/|"((?:[^"\\\n]|\\.)*)"|([A-Za-z_][\w-]*)|(-?\d+(?:\.\d+)?)|([{}[\]=,])/y;
  let m;
  while (re.lastIndex < text.length) {
    const at = re.lastIndex;
    m = re.exec(text);
    if (!m) throw new SyntaxError(`unexpected character at offset ${at}`);
    if (m[1] !== undefined) tokens.push({ kind: 'string', value: JSON.parse(`"${m[1]}"`) });
    else if (m[2] !== undefined) tokens.push({ kind: 'ident', value: m[2] });
    else if (m[3] !== undefined) tokens.push({ kind: 'number', value: Number(m[3]) });
    else if (m[4] !== undefined) tokens.push({ kind: m[4] });
  }
  return tokens;
}

class Parser {
  constructor(tokens) { this.tokens = tokens; this.i = 0; }
  peek() { return this.tokens[this.i]; }
  next() {
    const t = this.tokens[this.i++];
    if (!t) throw new SyntaxError('unexpected end of policy');
    return t;
  }
  expect(kind) {
    const t = this.next();
    if (t.kind !== kind) throw new SyntaxError(`expected ${kind}, found ${t.value ?? t.kind}`);
    return t;
  }
  value() {
    const t = this.next();
    if (t.kind === 'string' || t.kind === 'number') return t.value;
    if (t.kind === 'ident' && (t.value === 'true' || t.value === 'false')) return t.value === 'true';
    if (t.kind === '[') {
      const list = [];
      while (this.peek()?.kind !== ']') {
        list.push(this.value());
        if (this.peek()?.kind === ',') this.next();
      }
      this.next();
      return list;
    }
    if (t.kind === '{') return this.body();
    throw new SyntaxError(`unexpected ${t.value ?? t.kind}`);
  }
  body() {
    const attrs = {};
    while (this.peek()?.kind !== '}') {
      const name = this.next();
      if (name.kind !== 'ident' && name.kind !== 'string') throw new SyntaxError(`unexpected ${name.value ?? name.kind}`);
      if (this.peek()?.kind === '=') this.next();
      attrs[name.value] = this.value();
      if (this.peek()?.kind === ',') this.next();
    }
    this.next();
    return attrs;
  }
}

// Rules of a policy text: [{path, capabilities}]. Throws on malformed text.
export function parsePolicy(text) {
  const parser = new Parser(tokenize(text));
  const rules = [];
  while (parser.peek()) {
    const keyword = parser.expect('ident');
    if (keyword.value !== 'path') throw new SyntaxError(`invalid key "${keyword.value}"`);
    const path = parser.expect('string').value;
    parser.expect('{');
    const attrs = parser.body();
    const capabilities = attrs.capabilities ?? [];
    if (!Array.isArray(capabilities)) throw new SyntaxError(`path "${path}": capabilities must be a list`);
    for (const c of capabilities) {
      if (!CAPABILITIES.has(c)) throw new SyntaxError(`path "${path}": invalid capability "${c}"`);
    }
    rules.push({ path, capabilities });
  }
  return rules;
}

function ruleMatches(pattern, path) {
  const glob = pattern.endsWith('*');
  const body = (glob ? pattern.slice(0, -1) : pattern)
    .split('+')
    .map((part) => part.replace(/[.*?^${}()|[\]\\]/g, '\\$&'))
    .join('[^/]+');
  return new RegExp(`^${body}${glob ? '' : '$'}`).test(path);
}

// Rank of a matching rule: exact beats glob; among globs the longer wins.
function specificity(pattern) {
  return pattern.endsWith('*') ? pattern.length : Number.MAX_SAFE_INTEGER;
}

// Capabilities granted on `path` by a set of policy texts.
export function capabilitiesOf(policyTexts, path) {
  const merged = new Map();
  for (const text of policyTexts) {
    for (const rule of parsePolicy(text)) {
      const caps = merged.get(rule.path) ?? new Set();
      rule.capabilities.forEach((c) => caps.add(c));
      merged.set(rule.path, caps);
    }
  }
  let best = null;
  for (const [pattern, caps] of merged) {
    if (!ruleMatches(pattern, path)) continue;
    if (!best || specificity(pattern) > specificity(best.pattern)) best = { pattern, caps };
  }
  if (!best || best.caps.has('deny')) return new Set();
  return best.caps;
}
