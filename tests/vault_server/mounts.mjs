// The mount tables: secrets engines (sys/mounts) and auth methods (sys/auth).
import { envelope, errors, json, noContent, badRequest, permissionDenied } from './reply.mjs';
import { mountEntry } from './state.mjs';
import { lookupToken, hasMountAccess, DEFAULT_TOKEN_TTL } from './tokens.mjs';
import { parseDuration } from './fields.mjs';

const SECRET_TYPES = new Set(['kv', 'kv-v2', 'generic', 'transit', 'pki', 'database', 'ssh', 'totp', 'aws', 'consul', 'nomad', 'rabbitmq']);
const AUTH_TYPES = new Set(['cert', 'kubernetes', 'userpass', 'approle', 'ldap', 'jwt', 'oidc', 'github', 'aws', 'radius', 'okta']);

function withSlash(path) {
  return path.endsWith('/') ? path : `${path}/`;
}

// A real server refuses a mount that equals, contains or lies inside another one.
function conflict(table, path) {
  return Object.keys(table).find((existing) => existing.startsWith(path) || path.startsWith(existing));
}

// The same table at top level and under "data", as a real server answers.
function tableAnswer(table) {
  const res = envelope(table, { mount_type: 'system' });
  return json(200, { ...table, ...JSON.parse(res.body) });
}

// Option values are strings to a real server, which converts numbers and
// booleans on the way in: {"version": 2} mounts a version 2 engine.
function optionText(name, value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'number') return String(value);
  if (typeof value === 'boolean') return value ? '1' : '0';
  if (value === null) return '';
  throw badRequest(`error converting input ${JSON.stringify(value)} for field "options.${name}"`);
}

function parseMountRequest(req) {
  const body = req.json();
  const type = body.type;
  if (body.options !== undefined && body.options !== null && (typeof body.options !== 'object' || Array.isArray(body.options))) {
    throw badRequest('error converting input for field "options": expected a map');
  }
  const given = Object.entries(body.options ?? {});
  const options = given.length ? Object.fromEntries(given.map(([k, v]) => [k, optionText(k, v)])) : null;
  if (typeof type !== 'string' || type === '') throw badRequest('backend type must be specified as a string');
  return { type, options, description: typeof body.description === 'string' ? body.description : '' };
}

function mountSecrets(vault, req, { path }) {
  path = withSlash(path);
  let { type, options, description } = parseMountRequest(req);
  if (!SECRET_TYPES.has(type)) throw badRequest(`plugin not found in the catalog: ${type}`);
  // As a real server shows them: the options given ({} for none), kv-v2
  // as kv with version "2"; a kv without a version is version 1.
  options ??= {};
  if (type === 'kv-v2') { type = 'kv'; options = { ...options, version: '2' }; }
  const reserved = ['sys/', 'auth/', 'cubbyhole/', 'identity/'].find((r) => path.startsWith(r));
  const inUse = reserved ?? conflict(vault.store.mounts, path);
  if (inUse) throw badRequest(`path is already in use at ${inUse}`);
  vault.store.mounts[path] = mountEntry(type, description, options);
  vault.save();
  return noContent();
}

function readMount(vault, req, { path }) {
  const entry = vault.store.mounts[withSlash(path)];
  return entry ? envelope(entry, { mount_type: 'system' }) : errorsNoMount(path);
}

function errorsNoMount(path) {
  return json(400, { errors: [`No secret engine mount at ${withSlash(path)}`] });
}

// "sys/internal/ui/mounts/<path>": the engine mount serving a path, with
// its "path", for any token with some right below it. The CLIs learn a kv
// engine's version here. Like a real server it answers a path without a
// mount exactly as one the token may not see, so mounts cannot be guessed.
function uiMount(vault, req, { path }) {
  const sanitized = withSlash(path.replace(/^\/+/, ''));
  const refused = errors(403, `preflight capability check returned 403, please ensure client's policies grant access to path ${JSON.stringify(sanitized)}`);
  const mount = findMount(vault, sanitized);
  if (!mount || mount.kind !== 'secret') return refused;
  const token = lookupToken(vault, req.headers['x-vault-token']);
  if (!token) return permissionDenied();
  if (!hasMountAccess(vault, token, mount.path)) return refused;
  return envelope({ ...mount.entry, path: mount.path });
}

function unmountSecrets(vault, req, { path }) {
  path = withSlash(path);
  if (['sys/', 'cubbyhole/', 'identity/'].includes(path)) throw badRequest(`cannot unmount "${path}"`);
  delete vault.store.mounts[path];
  delete vault.store.storage[path];
  vault.save();
  return noContent();
}

function enableAuth(vault, req, { path }) {
  path = withSlash(path);
  const { type, description, options } = parseMountRequest(req);
  if (!AUTH_TYPES.has(type)) throw badRequest(`plugin not found in the catalog: ${type}`);
  const inUse = path === 'token/' ? 'token/' : conflict(vault.store.authMounts, path);
  if (inUse) throw badRequest(`path is already in use at ${inUse}`);
  vault.store.authMounts[path] = mountEntry(type, description, options, { config: { default_lease_ttl: 0, force_no_cache: false, max_lease_ttl: 0, token_type: 'default-service' } });
  vault.save();
  return noContent();
}

function disableAuth(vault, req, { path }) {
  path = withSlash(path);
  if (path === 'token/') throw badRequest('token credential backend cannot be disabled');
  delete vault.store.authMounts[path];
  delete vault.store.storage[`auth/${path}`];
  vault.save();
  return noContent();
}

// The mount entry a tune request names: "auth/token" is the token store.
function tunedEntry(vault, path) {
  path = withSlash(path);
  const entry = path.startsWith('auth/') ? vault.store.authMounts[path.slice(5)] : vault.store.mounts[path];
  if (!entry) throw badRequest(`cannot fetch sysview for path "${path}"`);
  return entry;
}

// The lease settings in force: the mount's own, or the system's.
function readTune(vault, req, { path }) {
  const entry = tunedEntry(vault, path);
  const tune = {
    description: entry.description,
    default_lease_ttl: entry.config.default_lease_ttl || Math.min(DEFAULT_TOKEN_TTL, vault.settings.maxLeaseTtl),
    max_lease_ttl: entry.config.max_lease_ttl || vault.settings.maxLeaseTtl,
    force_no_cache: entry.config.force_no_cache,
    ...(entry.config.token_type ? { token_type: entry.config.token_type } : {}),
    ...(entry.options ? { options: entry.options } : {}),
  };
  const res = envelope(tune, { mount_type: 'system' });
  return json(200, { ...tune, ...JSON.parse(res.body) });
}

// A mount's own lease limits; "0" or "system" gives it back the system's.
function writeTune(vault, req, { path }) {
  const entry = tunedEntry(vault, path);
  const body = req.json();
  for (const field of ['default_lease_ttl', 'max_lease_ttl']) {
    if (body[field] === undefined) continue;
    entry.config[field] = body[field] === 'system' ? 0 : parseDuration(body[field], field);
  }
  if (typeof body.description === 'string') entry.description = body.description;
  vault.save();
  return noContent();
}

export const routes = [
  { pattern: /^sys\/mounts$/, GET: (v) => tableAnswer(v.store.mounts) },
  // sys/mounts/auth/token/tune and sys/auth/token/tune tune the same mount.
  { pattern: /^sys\/mounts\/(?<path>.+)\/tune$/, GET: readTune, PUT: writeTune },
  { pattern: /^sys\/auth\/(?<path>.+)\/tune$/, GET: (v, r, { path }) => readTune(v, r, { path: `auth/${path}` }), PUT: (v, r, { path }) => writeTune(v, r, { path: `auth/${path}` }) },
  // Enabling an auth method needs sudo on a real server; mounting an engine does not.
  { pattern: /^sys\/mounts\/(?<path>.+)$/, GET: readMount, PUT: mountSecrets, DELETE: unmountSecrets },
  { pattern: /^sys\/internal\/ui\/mounts\/(?<path>.+)$/, GET: uiMount, unauthenticated: true },
  { pattern: /^sys\/auth$/, GET: (v) => tableAnswer(v.store.authMounts) },
  { pattern: /^sys\/auth\/(?<path>.+)$/, PUT: enableAuth, DELETE: disableAuth, sudo: true },
];

// The mount serving a request path: {kind, path, entry} or null.
export function findMount(vault, requestPath) {
  if (requestPath.startsWith('auth/')) {
    const rest = requestPath.slice(5);
    const path = Object.keys(vault.store.authMounts).find((p) => withSlash(rest).startsWith(p));
    return path ? { kind: 'auth', path: `auth/${path}`, entry: vault.store.authMounts[path] } : null;
  }
  const candidates = Object.keys(vault.store.mounts).filter((p) => withSlash(requestPath).startsWith(p));
  const path = candidates.sort((a, b) => b.length - a.length)[0];
  return path ? { kind: 'secret', path, entry: vault.store.mounts[path] } : null;
}

