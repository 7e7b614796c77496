// The same requests sent to the Node test server and to OpenBao, answers
// compared: status, error texts, the JSON shape (members and their kinds,
// at every level) and the framing (a closing line break, how <, > and & are
// written). Identifiers, times, tokens, keys and versions are masked. Where
// the two differ on something the tool reads, the test server is wrong; what
// remains different, where the tool reads nothing, is listed in KNOWN below
// and in tests/vault_server/README.md.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer } from '../vault_server/server.mjs';
import { request } from '../vault_server/test_helpers.mjs';
import { issueCertificate } from '../vault_server/tls.mjs';
import { requireBao, startBao, tlsDir } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What the tool sends on "sys/health": every state answers 299.
const HEALTH = '/v1/sys/health?drsecondarycode=299&haunhealthycode=299&performancestandbycode=299&removedcode=299&sealedcode=299&standbycode=299&uninitcode=299';
const INIT = { secret_shares: 5, secret_threshold: 3, stored_shares: 0, pgp_keys: null, recovery_shares: 0, recovery_threshold: 0, recovery_pgp_keys: null, root_token_pgp_key: '' };
const POLICY = 'path "secret/data/*" { capabilities = ["create", "read", "update", "delete", "list"] }';

// Each step: [name, method, path, options]; options.body may be a function
// of the server's context (its keys, nonce, tokens); options.token names a
// token of the context ('root', 'app', 'none', 'bogus').
function steps(clientCert) {
  return [
    ['health, uninitialised', 'GET', HEALTH],
    ['seal status, uninitialised', 'GET', '/v1/sys/seal-status'],
    ['unseal before init', 'PUT', '/v1/sys/unseal', { body: { key: 'AAAA' } }],
    ['init', 'PUT', '/v1/sys/init', { body: INIT, keep: (ctx, json) => { ctx.keys = json.keys_base64; ctx.root = json.root_token; } }],
    ['init again', 'PUT', '/v1/sys/init', { body: INIT }],
    ['health, sealed', 'GET', HEALTH],
    ['unseal without key', 'PUT', '/v1/sys/unseal', { body: {} }],
    ['unseal, key 1', 'PUT', '/v1/sys/unseal', { body: (ctx) => ({ key: ctx.keys[0] }) }],
    ['unseal, key 2', 'PUT', '/v1/sys/unseal', { body: (ctx) => ({ key: ctx.keys[1] }) }],
    ['unseal, key 3', 'PUT', '/v1/sys/unseal', { body: (ctx) => ({ key: ctx.keys[2] }), settle: true }],
    ['health, active', 'GET', HEALTH],
    ['generate-root status', 'GET', '/v1/sys/generate-root/attempt'],
    ['generate-root attempt', 'PUT', '/v1/sys/generate-root/attempt', { body: { otp: '', pgp_key: '' }, keep: (ctx, json) => { ctx.nonce = json.nonce; } }],
    ['generate-root attempt again', 'PUT', '/v1/sys/generate-root/attempt', { body: { otp: '', pgp_key: '' } }],
    ['generate-root update, wrong nonce', 'PUT', '/v1/sys/generate-root/update', { body: (ctx) => ({ key: ctx.keys[0], nonce: 'not-the-nonce' }) }],
    ['generate-root update, key 1', 'PUT', '/v1/sys/generate-root/update', { body: (ctx) => ({ key: ctx.keys[0], nonce: ctx.nonce }) }],
    ['generate-root update, key 1 again', 'PUT', '/v1/sys/generate-root/update', { body: (ctx) => ({ key: ctx.keys[0], nonce: ctx.nonce }) }],
    ['generate-root update, key 2', 'PUT', '/v1/sys/generate-root/update', { body: (ctx) => ({ key: ctx.keys[1], nonce: ctx.nonce }) }],
    ['generate-root update, key 3', 'PUT', '/v1/sys/generate-root/update', { body: (ctx) => ({ key: ctx.keys[2], nonce: ctx.nonce }) }],
    ['generate-root cancel', 'DELETE', '/v1/sys/generate-root/attempt'],
    ['auth methods', 'GET', '/v1/sys/auth', { token: 'root' }],
    ['enable cert', 'PUT', '/v1/sys/auth/cert', { token: 'root', body: { type: 'cert', description: 'certificate auth for quorvel app deployment' } }],
    ['enable cert again', 'PUT', '/v1/sys/auth/cert', { token: 'root', body: { type: 'cert' } }],
    ['auth methods with cert', 'GET', '/v1/sys/auth', { token: 'root' }],
    ['cert config', 'GET', '/v1/auth/cert/config', { token: 'root' }],
    ['cert config write', 'PUT', '/v1/auth/cert/config', { token: 'root', body: { disable_binding: 'false' } }],
    ['policy, missing', 'GET', '/v1/sys/policy/quorvel-policy', { token: 'root' }],
    ['policy write', 'PUT', '/v1/sys/policy/quorvel-policy', { token: 'root', body: { policy: POLICY } }],
    ['policy read', 'GET', '/v1/sys/policy/quorvel-policy', { token: 'root' }],
    ['policy write, bad text', 'PUT', '/v1/sys/policy/broken', { token: 'root', body: { policy: 'path "x" {' } }],
    ['cert role, missing', 'GET', '/v1/auth/cert/certs/webapp', { token: 'root' }],
    ['cert roles list, empty', 'GET', '/v1/auth/cert/certs?list=true', { token: 'root' }],
    ['cert role write', 'PUT', '/v1/auth/cert/certs/webapp', { token: 'root', body: { certificate: clientCert, policies: 'quorvel-policy', display_name: 'webapp', ttl: '24h' } }],
    ['cert role write, not a certificate', 'PUT', '/v1/auth/cert/certs/bad', { token: 'root', body: { certificate: 'not a certificate' } }],
    ['cert role read', 'GET', '/v1/auth/cert/certs/webapp', { token: 'root' }],
    ['cert login, no certificate', 'PUT', '/v1/auth/cert/login', { body: { name: 'webapp' } }],
    ['cert login', 'PUT', '/v1/auth/cert/login', { body: { name: 'webapp' }, cert: true, keep: (ctx, json) => { ctx.app = json.auth.client_token; } }],
    ['mounts', 'GET', '/v1/sys/mounts', { token: 'root' }],
    ['mount kv', 'PUT', '/v1/sys/mounts/secret', { token: 'root', body: { type: 'kv' } }],
    ['mount kv again', 'PUT', '/v1/sys/mounts/secret', { token: 'root', body: { type: 'kv' } }],
    ['mount unknown type', 'PUT', '/v1/sys/mounts/other', { token: 'root', body: { type: 'nonsense' } }],
    ['mount kv version 2', 'PUT', '/v1/sys/mounts/kv2', { token: 'root', body: { type: 'kv', options: { version: '2' } } }],
    ['mount lookup, app token', 'GET', '/v1/sys/internal/ui/mounts/secret/data/webapp/app', { token: 'app' }],
    ['mount lookup, no right below', 'GET', '/v1/sys/internal/ui/mounts/kv2', { token: 'app' }],
    ['mount lookup, kv version 2', 'GET', '/v1/sys/internal/ui/mounts/kv2', { token: 'root' }],
    ['kv write', 'PUT', '/v1/secret/data/webapp/app', { token: 'app', body: '{"user":"a<b>&c\u2028","n":12345678901234567891,"f":1.50}' }],
    ['kv read', 'GET', '/v1/secret/data/webapp/app', { token: 'app' }],
    ['kv read, missing', 'GET', '/v1/secret/data/webapp/none', { token: 'app' }],
    ['kv write, empty', 'PUT', '/v1/secret/data/webapp/empty', { token: 'app', body: {} }],
    ['kv v2 write, flat body', 'PUT', '/v1/kv2/data/webapp/app', { token: 'root', body: { user: 'x' } }],
    ['kv v2 write', 'PUT', '/v1/kv2/data/webapp/app', { token: 'root', body: { data: { user: 'a<b>&c' } } }],
    ['kv v2 read', 'GET', '/v1/kv2/data/webapp/app', { token: 'root' }],
    ['kv v2 read, missing', 'GET', '/v1/kv2/data/webapp/none', { token: 'root' }],
    ['denied: app token on sys/mounts', 'GET', '/v1/sys/mounts', { token: 'app' }],
    ['denied: app token writes a policy', 'PUT', '/v1/sys/policy/other', { token: 'app', body: { policy: POLICY } }],
    ['denied: no token', 'GET', '/v1/sys/mounts'],
    ['denied: unknown token', 'GET', '/v1/sys/mounts', { token: 'bogus' }],
    ['no handler', 'GET', '/v1/nowhere/at/all', { token: 'root' }],
    ['bad JSON body', 'PUT', '/v1/sys/policy/x', { token: 'root', body: '{"policy":' }],
    ['wrapped answer', 'GET', '/v1/secret/data/webapp/app', { token: 'app', headers: { 'X-Vault-Wrap-TTL': '5m' } }],
    ['wrap TTL not a duration', 'GET', '/v1/secret/data/webapp/app', { token: 'app', headers: { 'X-Vault-Wrap-TTL': 'soon' } }],
    ['wrap TTL not a duration, on health', 'GET', HEALTH, { headers: { 'X-Vault-Wrap-TTL': 'soon' } }],
    ['wrap TTL not a duration, on a write', 'PUT', '/v1/sys/policy/wrapped', { token: 'root', body: { policy: POLICY }, headers: { 'X-Vault-Wrap-TTL': 'soon' } }],
    ['wrap TTL not a duration, no token', 'GET', '/v1/sys/mounts', { headers: { 'X-Vault-Wrap-TTL': 'soon' } }],
    ['wrap TTL on a write without answer', 'PUT', '/v1/sys/policy/wrapped', { token: 'root', body: { policy: POLICY }, headers: { 'X-Vault-Wrap-TTL': '5m' } }],
    ['wrap TTL zero', 'GET', '/v1/secret/data/webapp/app', { token: 'app', headers: { 'X-Vault-Wrap-TTL': '0' } }],
    ['token lookup-self', 'GET', '/v1/auth/token/lookup-self', { token: 'app' }],
    ['revoke-self, app', 'PUT', '/v1/auth/token/revoke-self', { token: 'app' }],
    ['revoked token', 'GET', '/v1/secret/data/webapp/app', { token: 'app' }],
    ...tokenSteps(),
    ...checkAndSetSteps(),
    ...namespaceSteps(),
    ...quotaSteps(),
  ];
}

const put = (name, urlPath, body, options = {}) => [name, 'PUT', urlPath, { token: 'root', body, ...options }];
const get = (name, urlPath, options = {}) => [name, 'GET', urlPath, { token: 'root', ...options }];

// Token creation under the maximum lease, lookups and revocation by accessor.
function tokenSteps() {
  const orphan = '/v1/auth/token/create-orphan';
  const byAccessor = (ctx) => ({ accessor: ctx.orphanAccessor });
  return [
    put('create-orphan', orphan, { policies: ['default'], ttl: '15m' }, { keep: (ctx, json) => { ctx.orphan = json.auth.client_token; ctx.orphanAccessor = json.auth.accessor; } }),
    put('create-orphan, TTL over the maximum', orphan, { policies: ['default'], ttl: '800h' }),
    get('token lookup-self, orphan', '/v1/auth/token/lookup-self', { token: 'orphan' }),
    get('token lookup-self, root', '/v1/auth/token/lookup-self'),
    put('lookup-accessor', '/v1/auth/token/lookup-accessor', byAccessor),
    put('lookup-accessor, missing', '/v1/auth/token/lookup-accessor', {}),
    put('lookup-accessor, unknown', '/v1/auth/token/lookup-accessor', { accessor: 'nope' }),
    put('lookup-accessor, default policy', '/v1/auth/token/lookup-accessor', byAccessor, { token: 'orphan' }),
    put('revoke-accessor', '/v1/auth/token/revoke-accessor', byAccessor),
    put('revoke-accessor again', '/v1/auth/token/revoke-accessor', byAccessor),
    get('revoked orphan', '/v1/auth/token/lookup-self', { token: 'orphan' }),
    put('token store tune', '/v1/sys/mounts/auth/token/tune', { max_lease_ttl: '90s' }),
    get('token store tune read', '/v1/sys/auth/token/tune'),
    put('create-orphan, over the tuned maximum', orphan, { policies: ['default'], ttl: '15m' }),
    put('token store tune back', '/v1/sys/mounts/auth/token/tune', { max_lease_ttl: '0' }),
    get('token store tune read, back', '/v1/sys/auth/token/tune'),
  ];
}

// Check-and-set on the kv version 2 engine, where webapp/app has version 1.
function checkAndSetSteps() {
  const data = (cas, extra = {}) => ({ data: { user: 'b' }, ...(cas === undefined ? {} : { options: { cas } }), ...extra });
  return [
    get('kv v2 config', '/v1/kv2/config'),
    put('kv v2 cas, not the current version', '/v1/kv2/data/webapp/app', data(5)),
    put('kv v2 cas 0, key exists', '/v1/kv2/data/webapp/app', data(0)),
    put('kv v2 cas, not a number', '/v1/kv2/data/webapp/app', data('x')),
    put('kv v2 cas, current version', '/v1/kv2/data/webapp/app', data(1)),
    put('kv v2 config, cas required', '/v1/kv2/config', { cas_required: true }),
    get('kv v2 config read, cas required', '/v1/kv2/config'),
    put('kv v2 write without cas, engine requires it', '/v1/kv2/data/webapp/app', data()),
    put('kv v2 cas 0, new key', '/v1/kv2/data/webapp/new', data(0)),
    put('kv v2 config, cas not required', '/v1/kv2/config', { cas_required: false }),
    put('kv v2 metadata, one key requires cas', '/v1/kv2/metadata/webapp/one', { cas_required: true }),
    get('kv v2 metadata read, no version yet', '/v1/kv2/metadata/webapp/one'),
    get('kv v2 read, no version yet', '/v1/kv2/data/webapp/one'),
    put('kv v2 write without cas, key requires it', '/v1/kv2/data/webapp/one', data()),
    put('kv v2 cas 0, key requires it', '/v1/kv2/data/webapp/one', data(0)),
    get('kv v2 read, version 2', '/v1/kv2/data/webapp/app'),
  ];
}

// Namespaces: the server's own endpoints refused, objects inside one.
function namespaceSteps() {
  const team1 = { headers: { 'X-Vault-Namespace': 'team1' } };
  return [
    put('namespace create', '/v1/sys/namespaces/team1', undefined),
    put('namespace create again', '/v1/sys/namespaces/team1', undefined),
    get('namespace read', '/v1/sys/namespaces/team1'),
    get('namespace read, missing', '/v1/sys/namespaces/nope'),
    get('namespaces list', '/v1/sys/namespaces?list=true'),
    put('namespace, reserved name', '/v1/sys/namespaces/sys', undefined),
    ['health in a namespace', 'GET', HEALTH, team1],
    ['init in a namespace', 'PUT', '/v1/sys/init', { body: INIT, ...team1 }],
    ['unseal in a namespace', 'PUT', '/v1/sys/unseal', { body: (ctx) => ({ key: ctx.keys[0] }), ...team1 }],
    ['generate-root in a namespace', 'GET', '/v1/sys/generate-root/attempt', team1],
    ['health by path prefix', 'GET', '/v1/team1/sys/health'],
    ['generate-root by path prefix', 'PUT', '/v1/team1/sys/generate-root/attempt', { body: {} }],
    ['seal status in a namespace', 'GET', '/v1/sys/seal-status', team1],
    get('quotas in a namespace', '/v1/sys/quotas/rate-limit?list=true', team1),
    get('mounts, namespace missing', '/v1/sys/mounts', { headers: { 'X-Vault-Namespace': 'nope' } }),
    put('mount kv in a namespace', '/v1/sys/mounts/secret', { type: 'kv' }, team1),
    put('policy in a namespace', '/v1/sys/policy/team-app', { policy: 'path "secret/*" { capabilities = ["read"] }' }, team1),
    get('policy of a namespace, root namespace', '/v1/sys/policy/team-app'),
    put('kv write in a namespace', '/v1/secret/app', { user: 'team1' }, team1),
    get('kv read in a namespace', '/v1/secret/app', team1),
    get('kv read by path prefix', '/v1/team1/secret/app'),
    get('kv read, root namespace', '/v1/secret/app'),
    put('token in a namespace', '/v1/auth/token/create-orphan', { policies: ['team-app'] }, { ...team1, keep: (ctx, json) => { ctx.nsToken = json.auth.client_token; } }),
    get('namespace token in its namespace', '/v1/secret/app', { ...team1, token: 'nsToken' }),
    get('namespace token in the root namespace', '/v1/secret/app', { token: 'nsToken' }),
    get('namespace token lookup-self', '/v1/auth/token/lookup-self', { token: 'nsToken' }),
    get('namespaces list in a namespace', '/v1/sys/namespaces?list=true', team1),
  ];
}

// Rate-limit quotas on the kv version 2 mount, with the rate-limit headers.
const QUOTA_HEADERS = ['retry-after', 'x-ratelimit-limit', 'x-ratelimit-remaining', 'x-ratelimit-reset'];
function quotaSteps() {
  const limited = { compareHeaders: QUOTA_HEADERS };
  return [
    put('quota config, headers', '/v1/sys/quotas/config', { enable_rate_limit_response_headers: true }),
    get('quota config read', '/v1/sys/quotas/config'),
    put('quota write', '/v1/sys/quotas/rate-limit/kv2', { rate: 1, interval: '1h', path: 'kv2' }),
    put('quota write, no rate', '/v1/sys/quotas/rate-limit/bad', { interval: '1s' }),
    put('quota write, same path', '/v1/sys/quotas/rate-limit/bad', { rate: 5, path: 'kv2' }),
    put('quota write, no mount', '/v1/sys/quotas/rate-limit/bad', { rate: 5, path: 'nomount/x' }),
    get('quota read', '/v1/sys/quotas/rate-limit/kv2'),
    get('quota list', '/v1/sys/quotas/rate-limit?list=true'),
    get('kv v2 read, within the quota', '/v1/kv2/data/webapp/app', limited),
    get('kv v2 read, over the quota', '/v1/kv2/data/webapp/app', limited),
    put('kv v2 write, over the quota', '/v1/kv2/data/webapp/app', { data: { user: 'c' } }, limited),
    ['health, over the quota', 'GET', HEALTH, limited],
    ['quota delete', 'DELETE', '/v1/sys/quotas/rate-limit/kv2', { token: 'root' }],
    get('kv v2 read, quota deleted', '/v1/kv2/data/webapp/app', limited),
    get('quota read, missing', '/v1/sys/quotas/rate-limit/kv2'),
  ];
}

// A server with a static seal: recovery keys, unsealing itself, generate-root
// with recovery keys; its system maximum lease is 2m. RESTART steps restart
// both servers, the second time with generate-root switched off.
const RECOVERY_INIT = { ...INIT, secret_shares: 0, secret_threshold: 0, recovery_shares: 3, recovery_threshold: 2 };
const FOREIGN_KEY = Buffer.alloc(33, 7).toString('base64');
function staticSealSteps() {
  const recoveryKey = (i) => (ctx) => ({ key: ctx.keys[i] });
  const update = (name, key) => ['generate-root update, ' + name, 'PUT', '/v1/sys/generate-root/update', { body: (ctx) => ({ key: typeof key === 'number' ? ctx.keys[key] : key, nonce: ctx.nonce }) }];
  return [
    ['seal status, uninitialised', 'GET', '/v1/sys/seal-status'],
    ['health, uninitialised', 'GET', HEALTH],
    ['init with unseal key shares', 'PUT', '/v1/sys/init', { body: INIT }],
    ['init, recovery threshold over the shares', 'PUT', '/v1/sys/init', { body: { ...RECOVERY_INIT, recovery_threshold: 5 } }],
    ['init with recovery keys', 'PUT', '/v1/sys/init', { body: RECOVERY_INIT, settle: true, keep: (ctx, json) => { ctx.keys = json.recovery_keys_base64; ctx.root = json.root_token; } }],
    ['seal status, unsealed by itself', 'GET', '/v1/sys/seal-status'],
    ['health, active', 'GET', HEALTH],
    ['unseal while unsealed', 'PUT', '/v1/sys/unseal', { body: recoveryKey(0) }],
    ['generate-root attempt', 'PUT', '/v1/sys/generate-root/attempt', { body: { otp: '', pgp_key: '' }, keep: (ctx, json) => { ctx.nonce = json.nonce; } }],
    update('recovery key 1', 0),
    update('a wrong recovery key', FOREIGN_KEY),
    ['generate-root status, after a wrong key', 'GET', '/v1/sys/generate-root/attempt'],
    update('recovery key 1 again', 0),
    update('recovery key 2', 1),
    put('create-orphan, TTL over the system maximum', '/v1/auth/token/create-orphan', { policies: ['default'], ttl: '15m' }),
    put('create-orphan, no TTL', '/v1/auth/token/create-orphan', { policies: ['default'] }),
    get('token store tune read', '/v1/sys/auth/token/tune'),
    put('seal', '/v1/sys/seal', undefined),
    ['seal status, sealed', 'GET', '/v1/sys/seal-status'],
    ['unseal, recovery key 1', 'PUT', '/v1/sys/unseal', { body: recoveryKey(0) }],
    ['unseal, a wrong recovery key', 'PUT', '/v1/sys/unseal', { body: { key: FOREIGN_KEY } }],
    ['unseal, a short key', 'PUT', '/v1/sys/unseal', { body: { key: 'AAAAAAAA' } }],
    ['unseal, recovery key 1 again', 'PUT', '/v1/sys/unseal', { body: recoveryKey(0) }],
    ['unseal, recovery key 3', 'PUT', '/v1/sys/unseal', { body: recoveryKey(2), settle: true }],
    ['health, unsealed again', 'GET', HEALTH],
    ['restart, generate-root switched off', 'RESTART', '', { generateRoot: false }],
    ['seal status after a restart', 'GET', '/v1/sys/seal-status'],
    ['generate-root status, switched off', 'GET', '/v1/sys/generate-root/attempt'],
    ['generate-root update, switched off', 'PUT', '/v1/sys/generate-root/update', { body: {} }],
  ];
}

async function send(target, ctx, [, method, urlPath, options = {}], client) {
  const token = options.token === 'bogus' ? 'hvs.bogusbogusbogusbogusbogus' : options.token ? ctx[options.token] : undefined;
  const body = typeof options.body === 'function' ? options.body(ctx) : options.body;
  const answer = await request(target, method, urlPath, {
    body, token, headers: options.headers ?? {}, ...(options.cert ? { cert: client.cert, key: client.key } : {}),
  });
  if (options.keep && answer.json) options.keep(ctx, answer.json);
  if (options.settle) await target.settle?.();
  // Headers compared by presence and shape: seconds left depend on timing.
  answer.compared = Object.fromEntries((options.compareHeaders ?? []).map((h) => [h, answer.headers[h] === undefined ? null : /^\d+$/.test(answer.headers[h]) && /reset|retry/.test(h) ? '<seconds>' : answer.headers[h]]));
  return answer;
}

// Values that differ between any two servers, or runs: masked by member name.
const MASKED = new Set([
  'request_id', 'accessor', 'uuid', 'nonce', 'root_token', 'client_token', 'token', 'id', 'entity_id', 'cluster_name',
  'cluster_id', 'keys', 'keys_base64', 'otp', 'encoded_token', 'encoded_root_token', 'creation_time', 'created_time',
  'expire_time', 'issue_time', 'modified', 'server_time_utc', 'running_plugin_version', 'build_date', 'commit_date',
  'updated_time', 'recovery_keys', 'recovery_keys_base64',
]);
const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/g;

function normalise(value, key = '') {
  if (MASKED.has(key) && value !== null && value !== '') return Array.isArray(value) ? ['<masked>'] : '<masked>';
  if (key === 'version' && typeof value === 'string') return '<version>';
  if (Array.isArray(value)) return value.map((v) => normalise(v));
  if (value && typeof value === 'object') {
    // A token record's ttl is the time left, a second either way by timing.
    const remaining = 'creation_ttl' in value && value.ttl > 0;
    return Object.fromEntries(Object.keys(value).sort().map((k) => [k, remaining && k === 'ttl' ? '<seconds left>' : normalise(value[k], k)]));
  }
  return typeof value === 'string' ? value.replace(UUID, '<uuid>') : value;
}

function kind(value) {
  return value === null ? 'null' : Array.isArray(value) ? 'array' : typeof value;
}

// Differences between two normalised values, as short lines naming the path.
function compare(a, b, at, out) {
  if (kind(a) !== kind(b)) {
    out.push(`${at}: ${kind(a)} here, ${kind(b)} on OpenBao`);
  } else if (kind(a) === 'object') {
    for (const k of new Set([...Object.keys(a), ...Object.keys(b)])) {
      const p = at ? `${at}.${k}` : k;
      if (!(k in b)) out.push(`${p}: only here`);
      else if (!(k in a)) out.push(`${p}: only on OpenBao`);
      else compare(a[k], b[k], p, out);
    }
  } else if (kind(a) === 'array') {
    if (a.length !== b.length) out.push(`${at}: ${a.length} elements here, ${b.length} on OpenBao`);
    else a.forEach((v, i) => compare(v, b[i], `${at}[${i}]`, out));
  } else if (a !== b) {
    out.push(`${at}: ${JSON.stringify(a)} here, ${JSON.stringify(b)} on OpenBao`);
  }
  return out;
}

// How an answer is framed, beside what it says.
function framing(answer) {
  if (answer.text === '') return { empty: true };
  return {
    contentType: answer.headers['content-type'],
    closingLineBreak: answer.text.endsWith('\n'),
    rawAngleOrAmpersand: /[<>&]/.test(answer.text),
  };
}

function differences(node, bao) {
  const out = [];
  if (node.status !== bao.status) out.push(`status: ${node.status} here, ${bao.status} on OpenBao`);
  compare(framing(node), framing(bao), 'framing', out);
  compare(node.compared ?? {}, bao.compared ?? {}, 'headers', out);
  if (node.text !== '' || bao.text !== '') {
    if (node.json === null || bao.json === null) out.push(`body: ${node.json === null ? 'not JSON here' : 'JSON here'}, ${bao.json === null ? 'not JSON' : 'JSON'} on OpenBao`);
    else compare(normalise(node.json), normalise(bao.json), '', out);
  }
  return out;
}

// What stays different, by step: nothing the tool reads (status codes, error
// texts it matches, the members of the records it decodes: health, seal
// status, init, generate-root, and request_id, lease_id, lease_duration,
// renewable, data, warnings, auth, wrap_info and mount_type of the generic
// answer, whose mount_type it only prints). The test server plays Vault
// 1.17; OpenBao 2.7.2 is the real server here. Listed in
// tests/vault_server/README.md.
const HEALTH_EXTRA = [
  'clock_skew_ms: only here', 'echo_duration_ms: only here', 'enterprise: only here', 'performance_standby: only here',
  'removed_from_cluster: only here', 'replication_primary_canary_age_ms: only here',
];
const HEALTH_NOT_ACTIVE = [...HEALTH_EXTRA, 'replication_dr_mode: "disabled" here, "unknown" on OpenBao', 'replication_performance_mode: "disabled" here, "unknown" on OpenBao'];
const HEALTH_ACTIVE = [...HEALTH_EXTRA, 'replication_performance_mode: "disabled" here, "primary" on OpenBao'];
const SEAL_STATUS = ['build_date: only here', 'commit_date: only on OpenBao', 'storage_type: "file" here, "raft" on OpenBao'];
const OTP_LENGTH = ['otp_length: 28 here, 26 on OpenBao'];
// Generic answers carry Vault's mount_type, which OpenBao leaves out: not
// listed step by step.
const MOUNT_TYPE = 'mount_type: only here';
// What the tool reads in the answers listed whole below.
const TOOL_READS = /^(data\.)?(cert\/|kubernetes\/|secret\/)(\.type)?:|^data\.(certificate|display_name|token_policies|policies):/;
const KNOWN = {
  'health, uninitialised': HEALTH_NOT_ACTIVE,
  'seal status, uninitialised': SEAL_STATUS,
  'health, sealed': HEALTH_NOT_ACTIVE,
  'unseal, key 1': SEAL_STATUS,
  'unseal, key 2': SEAL_STATUS,
  'unseal, key 3': SEAL_STATUS,
  'health, active': HEALTH_ACTIVE,
  'wrap TTL not a duration, on health': HEALTH_ACTIVE,
  'generate-root status': OTP_LENGTH,
  'generate-root attempt': OTP_LENGTH,
  'generate-root attempt again': ['errors[0]: "root generation already in progress" here, "root generation already in progress for this namespace" on OpenBao'],
  'auth methods': 'the method table: entries of OpenBao\'s own',
  'auth methods with cert': 'the method table: entries of OpenBao\'s own',
  'cert config': ['data.enable_metadata_on_failures: only here', 'data.ocsp_cache_size: 100 here, 0 on OpenBao', 'data.role_cache_size: only here'],
  'policy read': [
    'allow_slashes_in_identity_templates: only on OpenBao', 'allow_wildcards_in_identity_templates: only on OpenBao', 'cas_required: only on OpenBao', 'version: only on OpenBao',
    'data.allow_slashes_in_identity_templates: only on OpenBao', 'data.allow_wildcards_in_identity_templates: only on OpenBao', 'data.cas_required: only on OpenBao', 'data.modified: only on OpenBao', 'data.version: only on OpenBao',
    'modified: only on OpenBao',
  ],
  'policy write, bad text': ['errors[0]: "failed to parse policy: unexpected end of policy" here, "failed to parse policy: At 1:12: object expected closing RBRACE got: EOF" on OpenBao'],
  'cert role read': 'the role: OpenBao answers null for the empty allowed_* lists and has fields of its own',
  'cert login, no certificate': ['errors[0]: "client certificate must be supplied" here, "no client certificate found" on OpenBao'],
  mounts: 'the mount table: entries of OpenBao\'s own',
  'mount lookup, app token': ['data.deprecation_status: only on OpenBao'],
  'mount lookup, kv version 2': ['data.deprecation_status: only on OpenBao'],
  'bad JSON body': ['errors[0]: "failed to parse JSON input: Unexpected end of JSON input" here, "failed to decode JSON input: unexpected EOF" on OpenBao'],
  'kv v2 config': ['data.metadata_cas_required: only on OpenBao'],
  'kv v2 config read, cas required': ['data.metadata_cas_required: only on OpenBao'],
  'kv v2 metadata read, no version yet': ['data.current_metadata_version: only on OpenBao', 'data.metadata_cas_required: only on OpenBao'],
  'seal status in a namespace': SEAL_STATUS,
  'health, over the quota': HEALTH_ACTIVE,
};

const KNOWN_STATIC = {
  'seal status, uninitialised': SEAL_STATUS,
  'health, uninitialised': HEALTH_NOT_ACTIVE,
  'seal status, unsealed by itself': SEAL_STATUS,
  'health, active': HEALTH_ACTIVE,
  'unseal while unsealed': SEAL_STATUS,
  'generate-root attempt': OTP_LENGTH,
  'generate-root status, after a wrong key': OTP_LENGTH,
  'seal status, sealed': SEAL_STATUS,
  'unseal, recovery key 1': SEAL_STATUS,
  'unseal, recovery key 1 again': SEAL_STATUS,
  'unseal, recovery key 3': SEAL_STATUS,
  'health, unsealed again': HEALTH_ACTIVE,
  'seal status after a restart': SEAL_STATUS,
};

// A node and an OpenBao server in a fresh directory, stopped when the test ends.
async function pair(t, { nodeOptions = {}, baoOptions = {} } = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sealkeep-differential-'));
  const [node, bao] = await Promise.all([
    startServer({ dir: path.join(tmp, 'node'), tlsDir: tlsDir(), ...nodeOptions }),
    startBao({ dir: path.join(tmp, 'bao'), tlsDir: tlsDir(), ...baoOptions }),
  ]);
  t.after(async () => {
    await Promise.all([node.stop(), bao.stop()]);
    fs.rmSync(tmp, { recursive: true, force: true });
  });
  bao.port = Number(new URL(bao.address).port);
  // A raft node is active a moment after its unseal (or its start, with an
  // auto-unseal seal).
  bao.settle = async () => {
    for (let i = 0; i < 150; i++) {
      if ((await request(bao, 'GET', '/v1/sys/health')).status === 200) return;
      await sleep(100);
    }
  };
  return { tmp, node, bao };
}

// Sends each step to both servers; answers the differences not in `known`.
async function runSequence({ node, bao }, sequence, known, client) {
  const contexts = { node: {}, bao: {} };
  const unexpected = [];
  for (const step of sequence) {
    const [name, method, , options] = step;
    if (method === 'RESTART') {
      if (options.generateRoot === false) node.vault.configure({ generateRoot: 'disabled' });
      node.restart();
      await bao.restart({ allowGenerateRoot: options.generateRoot !== false });
      await bao.settle();
      continue;
    }
    const here = await send(node, contexts.node, step, client);
    const there = await send(bao, contexts.bao, step, client);
    const found = differences(here, there).filter((d) => d !== MOUNT_TYPE);
    const expectedHere = known[name] ?? [];
    // A whole table or record of OpenBao's own is checked for its status,
    // its framing and the members the tool reads in it.
    const seen = typeof expectedHere === 'string' ? found.filter((d) => /^(status|framing|headers)/.test(d) || TOOL_READS.test(d)) : found;
    const expected = typeof expectedHere === 'string' ? [] : expectedHere;
    const extra = seen.filter((d) => !expected.includes(d));
    const gone = expected.filter((d) => !seen.includes(d));
    if (extra.length || gone.length) unexpected.push(`${name}:\n  new: ${extra.join('\n       ')}\n  no longer: ${gone.join('\n       ')}`);
  }
  return unexpected;
}

test('the Node test server answers as OpenBao does, but for the differences listed', async (t) => {
  if (!requireBao(t)) return;
  const servers = await pair(t);
  const client = issueCertificate({ dir: servers.tmp, name: 'client', caCert: servers.node.caCert, caKey: servers.node.caKey });
  const unexpected = await runSequence(servers, steps(fs.readFileSync(client.cert, 'utf8')), KNOWN, client);
  assert.deepEqual(unexpected, [], unexpected.join('\n'));
});

test('with a static seal and a system maximum lease, the Node test server answers as OpenBao does', async (t) => {
  if (!requireBao(t)) return;
  const servers = await pair(t, { nodeOptions: { seal: 'static', maxLeaseTtl: '2m' }, baoOptions: { staticSeal: true, maxLeaseTtl: '2m' } });
  const unexpected = await runSequence(servers, staticSealSteps(), KNOWN_STATIC, null);
  assert.deepEqual(unexpected, [], unexpected.join('\n'));
});
