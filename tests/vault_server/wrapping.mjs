// Response wrapping: with an X-Vault-Wrap-TTL header a real server stores the
// answer behind a single-use wrapping token and returns only wrap_info.
import { json, errors, badRequest } from './reply.mjs';
import { newTokenId, base62 } from './tokens.mjs';

// Go's time.ParseDuration, its error texts included; a whole number is seconds.
const GO_UNITS = { ns: 1e-9, us: 1e-6, 'µs': 1e-6, 'μs': 1e-6, ms: 1e-3, s: 1, m: 60, h: 3600 };
function goDuration(text) {
  if (/^\d+$/.test(text)) return Number(text);
  const quoted = JSON.stringify(text);
  const m = /^([-+]?)(.*)$/s.exec(text);
  let rest = m[2];
  if (text === '' || rest === '') throw new Error(`time: invalid duration ${quoted}`);
  if (rest === '0') return 0;
  let total = 0;
  while (rest !== '') {
    const number = /^(\d*)(?:\.(\d*))?/.exec(rest);
    if (number[0] === '' || number[0] === '.') throw new Error(`time: invalid duration ${quoted}`);
    rest = rest.slice(number[0].length);
    const unit = /^[^\d.]*/.exec(rest)[0];
    if (unit === '') throw new Error(`time: missing unit in duration ${quoted}`);
    if (!(unit in GO_UNITS)) throw new Error(`time: unknown unit ${JSON.stringify(unit)} in duration ${quoted}`);
    total += Number(number[0]) * GO_UNITS[unit];
    rest = rest.slice(unit.length);
  }
  return m[1] === '-' ? -total : total;
}

// The wrap TTL a request asks for in seconds, 0 for none; a real server
// reads it on every request but the raw ones, whatever the request is.
export function parseWrapTtl(text) {
  if (text === undefined || text.trim() === '') return 0;
  let ttl;
  try {
    ttl = goDuration(text.trim());
  } catch (e) {
    throw badRequest(`error parsing X-Vault-Wrap-TTL header: ${e.message}`);
  }
  if (ttl < 0) throw badRequest('error parsing X-Vault-Wrap-TTL header: requested wrap ttl cannot be negative');
  return Math.trunc(ttl);
}

export function wrapIfAsked(vault, req, response) {
  const ttl = req.wrapTtl ?? 0;
  if (ttl <= 0 || response.status !== 200) return response;
  const body = JSON.parse(response.body);
  if (!('request_id' in body)) return response; // not a logical answer (health, init ...)
  const token = newTokenId();
  vault.wrapped.set(token, { body: response.body, expires: Date.now() + ttl * 1000 });
  // A wrapped answer has no request id of its own.
  return json(200, {
    request_id: '',
    lease_id: '',
    renewable: false,
    lease_duration: 0,
    data: null,
    wrap_info: { token, accessor: base62(24), ttl, creation_time: new Date().toISOString(), creation_path: req.rel },
    warnings: null,
    auth: null,
    mount_type: '',
  });
}

function unwrap(vault, req) {
  const token = req.json().token || req.headers['x-vault-token'];
  const wrapped = vault.wrapped.get(token);
  vault.wrapped.delete(token);
  if (!wrapped || wrapped.expires < Date.now()) return errors(400, 'wrapping token is not valid or does not exist');
  return { status: 200, headers: { 'content-type': 'application/json' }, body: wrapped.body };
}

export const routes = [
  { pattern: /^sys\/wrapping\/unwrap$/, PUT: unwrap, unauthenticated: true },
];
