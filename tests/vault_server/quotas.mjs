// Rate-limit quotas (sys/quotas/rate-limit/NAME) and the quota
// configuration (sys/quotas/config). A quota allows `rate` requests in each
// window of `interval` seconds, the windows counted from the first request
// the quota saw; the request over it is answered 429 before anything else
// looks at it.
import { envelope, noContent, notFound, badRequest, errors } from './reply.mjs';
import { parseBool, parseDuration } from './fields.mjs';
import { findMount } from './mounts.mjs';

// What a real server never limits, unless its configuration says otherwise.
const DEFAULT_EXEMPT = [
  'sys/generate-recovery-token/attempt', 'sys/generate-recovery-token/update', 'sys/generate-root/attempt',
  'sys/generate-root/update', 'sys/health', 'sys/seal-status', 'sys/unseal',
];

function quotaConfig(vault) {
  return {
    enable_rate_limit_audit_logging: false,
    enable_rate_limit_response_headers: false,
    rate_limit_exempt_paths: DEFAULT_EXEMPT,
    ...vault.store.quotaConfig,
  };
}

function quotas(vault) {
  vault.store.quotas ??= {};
  return vault.store.quotas;
}

// Counters live in memory: a restart starts every window afresh.
function buckets(vault) {
  vault.quotaBuckets ??= new Map();
  return vault.quotaBuckets;
}

function quotaAnswer(q) {
  return envelope({
    block_interval: q.block_interval,
    inheritable: q.inheritable,
    interval: q.interval,
    name: q.name,
    path: q.path,
    rate: q.rate,
    role: '',
    type: 'rate-limit',
  }, { mount_type: 'system' });
}

function readQuota(vault, req, { name }) {
  const q = quotas(vault)[name];
  return q ? quotaAnswer(q) : notFound();
}

function seconds(value, field, fallback) {
  if (value === undefined) return fallback;
  try {
    return parseDuration(value, field);
  } catch {
    throw badRequest(`Field validation failed: error converting input for field "${field}": time: invalid duration ${JSON.stringify(String(value))}`);
  }
}

// A quota's path: "" for all requests, a mount ("secret/", "auth/cert/")
// for everything under it, or a path inside a mount for that path alone
// (everything below it with a trailing "*").
function quotaPath(vault, value) {
  const text = value === undefined || value === null ? '' : String(value).replace(/^\/+/, '');
  if (text === '') return '';
  const mount = findMount(vault, text);
  if (!mount) throw badRequest(`invalid mount path "${text.endsWith('/') ? text : `${text}/`}"`);
  return mount.path === (text.endsWith('/') ? text : `${text}/`) ? mount.path : text;
}

function writeQuota(vault, req, { name }) {
  const body = req.json();
  const existing = quotas(vault)[name];
  const rate = body.rate === undefined ? existing?.rate : Number(body.rate);
  if (!(rate > 0)) throw badRequest("'rate' is invalid");
  const path = body.path === undefined && existing ? existing.path : quotaPath(vault, body.path);
  const twin = Object.values(quotas(vault)).find((q) => q.name !== name && q.path === path);
  if (twin) throw badRequest(`quota rule with similar properties exists under the name "${twin.name}"`);
  quotas(vault)[name] = {
    name,
    path,
    rate,
    interval: seconds(body.interval, 'interval', existing?.interval ?? 1) || 1,
    block_interval: seconds(body.block_interval, 'block_interval', existing?.block_interval ?? 0),
    inheritable: body.inheritable === undefined ? path === '' : parseBool(body.inheritable, 'inheritable'),
  };
  buckets(vault).delete(name);
  vault.save();
  return noContent();
}

function deleteQuota(vault, req, { name }) {
  delete quotas(vault)[name];
  buckets(vault).delete(name);
  vault.save();
  return noContent();
}

function listQuotas(vault) {
  const names = Object.keys(quotas(vault)).sort();
  return names.length ? envelope({ keys: names }, { mount_type: 'system' }) : notFound();
}

// A write replaces the whole configuration, as on OpenBao: what it leaves
// out goes back to false, and the exempt paths to none at all (sys/health
// included).
function writeConfig(vault, req) {
  const body = req.json();
  const config = { enable_rate_limit_audit_logging: false, enable_rate_limit_response_headers: false, rate_limit_exempt_paths: [] };
  for (const field of ['enable_rate_limit_audit_logging', 'enable_rate_limit_response_headers']) {
    if (body[field] !== undefined) config[field] = parseBool(body[field], field);
  }
  if (body.rate_limit_exempt_paths !== undefined && body.rate_limit_exempt_paths !== null) {
    const paths = Array.isArray(body.rate_limit_exempt_paths) ? body.rate_limit_exempt_paths : String(body.rate_limit_exempt_paths).split(',');
    config.rate_limit_exempt_paths = paths.map((p) => String(p).trim().replace(/^\/+/, '')).filter(Boolean);
  }
  vault.store.quotaConfig = config;
  vault.save();
  return noContent();
}

export const routes = [
  { pattern: /^sys\/quotas\/config$/, GET: (v) => envelope(quotaConfig(v), { mount_type: 'system' }), PUT: writeConfig, rootOnly: 'admin' },
  { pattern: /^sys\/quotas\/rate-limit\/?$/, LIST: listQuotas, rootOnly: 'admin' },
  { pattern: /^sys\/quotas\/rate-limit\/(?<name>[^/]+)$/, GET: readQuota, PUT: writeQuota, DELETE: deleteQuota, rootOnly: 'admin' },
];

function covers(q, rel) {
  if (q.path === '') return true;
  if (q.path.endsWith('/')) return `${rel}/`.startsWith(q.path);
  if (q.path.endsWith('*')) return rel.startsWith(q.path.slice(0, -1));
  return rel === q.path;
}

// The quota that decides for a request: the most specific one covering it.
function quotaFor(vault, rel) {
  const found = Object.values(quotas(vault)).filter((q) => covers(q, rel));
  return found.sort((a, b) => b.path.length - a.path.length)[0] ?? null;
}

// Counts a request against its quota. Answers {refusal, headers}: the 429 to
// send instead of handling the request, or null; and the X-Ratelimit-*
// headers a real server adds to the answer when its configuration asks.
export function applyQuota(vault, rel, now = Date.now()) {
  const none = { refusal: null, headers: {} };
  if (vault.sealed || !vault.store.quotas) return none;
  const config = quotaConfig(vault);
  if (config.rate_limit_exempt_paths.includes(rel)) return none;
  const q = quotaFor(vault, rel);
  if (!q) return none;
  const intervalMs = q.interval * 1000;
  let bucket = buckets(vault).get(q.name);
  if (!bucket) {
    bucket = { start: now, window: 0, count: 0, blockedUntil: 0 };
    buckets(vault).set(q.name, bucket);
  }
  const window = Math.floor((now - bucket.start) / intervalMs);
  if (window !== bucket.window) Object.assign(bucket, { window, count: 0 });
  const windowEnd = bucket.start + (window + 1) * intervalMs;
  const blocked = bucket.blockedUntil > now;
  const over = blocked || bucket.count >= q.rate;
  if (over && !blocked && q.block_interval > 0) bucket.blockedUntil = now + q.block_interval * 1000;
  if (!over) bucket.count += 1;
  const resetMs = (bucket.blockedUntil > now ? bucket.blockedUntil : windowEnd) - now;
  const reset = String(Math.floor(resetMs / 1000));
  const headers = config.enable_rate_limit_response_headers
    ? { 'x-ratelimit-limit': String(q.rate), 'x-ratelimit-remaining': String(Math.max(0, q.rate - bucket.count)), 'x-ratelimit-reset': reset }
    : {};
  if (!over) return { refusal: null, headers };
  const refusal = errors(429, `request path ${JSON.stringify(rel)}: rate limit quota exceeded`);
  if (config.enable_rate_limit_response_headers) refusal.headers = { ...refusal.headers, 'retry-after': reset, ...headers };
  return { refusal, headers };
}
