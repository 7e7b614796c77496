// Response wrapping: with an X-Vault-Wrap-TTL header a real server stores the
// answer behind a single-use wrapping token and returns only wrap_info.
import { randomUUID } from 'node:crypto';
import { json, errors, badRequest } from './reply.mjs';
import { parseDuration } from './fields.mjs';
import { newTokenId, base62 } from './tokens.mjs';

export function wrapIfAsked(vault, req, response) {
  const ttlText = req.headers['x-vault-wrap-ttl'];
  if (ttlText === undefined || response.status !== 200) return response;
  const body = JSON.parse(response.body);
  if (!('request_id' in body)) return response; // not a logical answer (health, init ...)
  const ttl = parseDuration(ttlText, 'X-Vault-Wrap-TTL');
  if (ttl <= 0) throw badRequest('invalid wrapping TTL');
  const token = newTokenId();
  vault.wrapped.set(token, { body: response.body, expires: Date.now() + ttl * 1000 });
  return json(200, {
    request_id: randomUUID(),
    lease_id: '',
    renewable: false,
    lease_duration: 0,
    data: null,
    wrap_info: { token, accessor: base62(24), ttl, creation_time: new Date().toISOString(), creation_path: req.rel, wrapped_accessor: '' },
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
