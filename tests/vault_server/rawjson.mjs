// JSON helpers that keep numbers exactly as a client sent them. Secrets may
// hold integers beyond 2^53; a real server stores the text it received, so
// values are kept as raw JSON text and spliced back into answers unchanged.

export class RawJson {
  constructor(text) { this.text = text; }
}

const WS = new Set([' ', '\t', '\n', '\r']);

function skipWs(text, i) {
  while (i < text.length && WS.has(text[i])) i++;
  return i;
}

// End index (exclusive) of the string literal starting at i.
function stringEnd(text, i) {
  for (let j = i + 1; j < text.length; j++) {
    if (text[j] === '\\') j++;
    else if (text[j] === '"') return j + 1;
  }
  throw new SyntaxError('unterminated string');
}

// End index (exclusive) of the JSON value starting at i (already validated).
function valueEnd(text, i) {
  if (text[i] === '"') return stringEnd(text, i);
  if (text[i] === '{' || text[i] === '[') {
    let depth = 0;
    for (let j = i; j < text.length; j++) {
      const c = text[j];
      if (c === '"') { j = stringEnd(text, j) - 1; continue; }
      if (c === '{' || c === '[') depth++;
      else if (c === '}' || c === ']') { depth--; if (depth === 0) return j + 1; }
    }
    throw new SyntaxError('unbalanced value');
  }
  let j = i;
  while (j < text.length && !WS.has(text[j]) && text[j] !== ',' && text[j] !== '}' && text[j] !== ']') j++;
  return j;
}

// Removes insignificant white space, leaving string contents and number
// spellings untouched.
export function compactJson(text) {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') { const e = stringEnd(text, i); out += text.slice(i, e); i = e - 1; }
    else if (!WS.has(c)) out += c;
  }
  return out;
}

// Members of a JSON object text as a Map of name -> compact raw value text.
// Throws SyntaxError when the text is not a JSON object. A repeated name keeps
// its later value, as the usual JSON decoders do.
export function rawMembers(text) {
  const parsed = JSON.parse(text);
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
    throw new SyntaxError('not a JSON object');
  }
  const members = new Map();
  let i = skipWs(text, 0) + 1;
  for (;;) {
    i = skipWs(text, i);
    if (text[i] === '}') break;
    if (text[i] === ',') { i++; continue; }
    const keyEnd = stringEnd(text, i);
    const name = JSON.parse(text.slice(i, keyEnd));
    i = skipWs(text, keyEnd) + 1; // past ':'
    i = skipWs(text, i);
    const end = valueEnd(text, i);
    members.delete(name);
    members.set(name, compactJson(text.slice(i, end)));
    i = end;
  }
  return members;
}

// Raw object text from a Map of name -> raw value text.
export function objectText(members) {
  const parts = [...members].map(([k, v]) => `${JSON.stringify(k)}:${v}`);
  return `{${parts.join(',')}}`;
}

// JSON.stringify that splices RawJson values in verbatim.
export function stringify(value) {
  if (value instanceof RawJson) return value.text;
  if (Array.isArray(value)) return `[${value.map((v) => (v === undefined ? 'null' : stringify(v))).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const parts = [];
    for (const [k, v] of Object.entries(value)) {
      if (v === undefined) continue;
      parts.push(`${JSON.stringify(k)}:${stringify(v)}`);
    }
    return `{${parts.join(',')}}`;
  }
  return JSON.stringify(value);
}
