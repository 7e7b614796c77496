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
  return answer;
}

// Values that differ between any two servers, or runs: masked by member name.
const MASKED = new Set([
  'request_id', 'accessor', 'uuid', 'nonce', 'root_token', 'client_token', 'token', 'id', 'entity_id', 'cluster_name',
  'cluster_id', 'keys', 'keys_base64', 'otp', 'encoded_token', 'encoded_root_token', 'creation_time', 'created_time',
  'expire_time', 'issue_time', 'modified', 'server_time_utc', 'running_plugin_version', 'build_date', 'commit_date',
]);
const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/g;

function normalise(value, key = '') {
  if (MASKED.has(key) && value !== null && value !== '') return Array.isArray(value) ? ['<masked>'] : '<masked>';
  if (key === 'version' && typeof value === 'string') return '<version>';
  if (Array.isArray(value)) return value.map((v) => normalise(v));
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.keys(value).sort().map((k) => [k, normalise(value[k], k)]));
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
const MOUNT_TYPE = ['mount_type: only here'];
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
  'cert config': ['data.enable_metadata_on_failures: only here', 'data.ocsp_cache_size: 100 here, 0 on OpenBao', 'data.role_cache_size: only here', ...MOUNT_TYPE],
  'policy read': [
    'allow_slashes_in_identity_templates: only on OpenBao', 'allow_wildcards_in_identity_templates: only on OpenBao', 'cas_required: only on OpenBao', 'version: only on OpenBao',
    'data.allow_slashes_in_identity_templates: only on OpenBao', 'data.allow_wildcards_in_identity_templates: only on OpenBao', 'data.cas_required: only on OpenBao', 'data.modified: only on OpenBao', 'data.version: only on OpenBao',
    'modified: only on OpenBao', ...MOUNT_TYPE,
  ],
  'policy write, bad text': ['errors[0]: "failed to parse policy: unexpected end of policy" here, "failed to parse policy: At 1:12: object expected closing RBRACE got: EOF" on OpenBao'],
  'cert role read': 'the role: OpenBao answers null for the empty allowed_* lists and has fields of its own',
  'cert login, no certificate': ['errors[0]: "client certificate must be supplied" here, "no client certificate found" on OpenBao'],
  'cert login': MOUNT_TYPE,
  mounts: 'the mount table: entries of OpenBao\'s own',
  'mount lookup, app token': ['data.deprecation_status: only on OpenBao', ...MOUNT_TYPE],
  'mount lookup, kv version 2': ['data.deprecation_status: only on OpenBao', ...MOUNT_TYPE],
  'kv read': MOUNT_TYPE,
  'kv v2 write': MOUNT_TYPE,
  'kv v2 read': MOUNT_TYPE,
  'bad JSON body': ['errors[0]: "failed to parse JSON input: Unexpected end of JSON input" here, "failed to decode JSON input: unexpected EOF" on OpenBao'],
  'wrapped answer': MOUNT_TYPE,
  'wrap TTL zero': MOUNT_TYPE,
  'token lookup-self': 'the token record: OpenBao adds issue_time',
};

test('the Node test server answers as OpenBao does, but for the differences listed', async (t) => {
  if (!requireBao(t)) return;
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sealkeep-differential-'));
  const [node, bao] = await Promise.all([
    startServer({ dir: path.join(tmp, 'node'), tlsDir: tlsDir() }),
    startBao({ dir: path.join(tmp, 'bao'), tlsDir: tlsDir() }),
  ]);
  t.after(async () => {
    await Promise.all([node.stop(), bao.stop()]);
    fs.rmSync(tmp, { recursive: true, force: true });
  });
  bao.port = Number(new URL(bao.address).port);
  // A raft node is active a moment after its unseal.
  bao.settle = async () => {
    for (let i = 0; i < 150; i++) {
      if ((await request(bao, 'GET', '/v1/sys/health')).status === 200) return;
      await sleep(100);
    }
  };
  const client = issueCertificate({ dir: tmp, name: 'client', caCert: node.caCert, caKey: node.caKey });
  const contexts = { node: {}, bao: {} };
  const unexpected = [];
  for (const step of steps(fs.readFileSync(client.cert, 'utf8'))) {
    const [name] = step;
    const here = await send(node, contexts.node, step, client);
    const there = await send(bao, contexts.bao, step, client);
    const found = differences(here, there);
    const known = KNOWN[name] ?? [];
    // A whole table or record of OpenBao's own is checked for its status,
    // its framing and the members the tool reads in it.
    const seen = typeof known === 'string' ? found.filter((d) => /^(status|framing)/.test(d) || TOOL_READS.test(d)) : found;
    const expected = typeof known === 'string' ? [] : known;
    const extra = seen.filter((d) => !expected.includes(d));
    const gone = expected.filter((d) => !seen.includes(d));
    if (extra.length || gone.length) unexpected.push(`${name}:\n  new: ${extra.join('\n       ')}\n  no longer: ${gone.join('\n       ')}`);
  }
  assert.deepEqual(unexpected, [], unexpected.join('\n'));
});
