// Health, initialisation, unseal, seal and root token generation.
import { randomBytes, randomUUID, createHash } from 'node:crypto';
import { json, noContent, badRequest, VERSION, BUILD_DATE } from './reply.mjs';
import { split, combine } from './shamir.mjs';
import { issueToken, newTokenId, base62 } from './tokens.mjs';

const ROOT_KEY_BYTES = 32;
const OTP_LENGTH = newTokenId().length;

function keyCheck(rootKey) {
  return createHash('sha256').update(rootKey).digest('hex');
}

// Unseal keys may be given in hex or in standard base64, as a real server accepts.
export function decodeKey(text) {
  if (typeof text !== 'string') throw badRequest("'key' must be a valid hex or base64 string");
  if (/^(?:[0-9a-fA-F]{2})+$/.test(text)) return Buffer.from(text, 'hex');
  if (text.length > 0 && text.length % 4 === 0 && /^[A-Za-z0-9+/]*={0,2}$/.test(text)) return Buffer.from(text, 'base64');
  throw badRequest("'key' must be a valid hex or base64 string");
}

// A recovery seal words its refusals of a key as "invalid key: ...".
function checkKeyLength(vault, key) {
  const prefix = vault.sealType === 'shamir' ? '' : 'invalid key: ';
  if (key.length < 16) throw badRequest(`${prefix}key is shorter than minimum 16 bytes`);
  if (key.length > 33) throw badRequest(`${prefix}key is longer than maximum 33 bytes`);
}

// The root key that `parts` reconstruct, or null when they don't match the stored check value.
function recoverRootKey(vault, parts) {
  let key;
  try {
    key = vault.store.threshold === 1 ? parts[0] : combine(parts);
  } catch {
    return null;
  }
  return keyCheck(key) === vault.store.rootKeyCheck ? key : null;
}

// Adds a key part unless the same part was already given, as a real server ignores repeats.
function addPart(parts, key) {
  if (!parts.some((p) => p.equals(key))) parts.push(key);
}

function clusterInfo(vault) {
  if (!vault.store.initialized || vault.sealed) return {};
  return { cluster_name: vault.store.clusterName, cluster_id: vault.store.clusterId };
}

const HEALTH_CODES = ['activecode', 'uninitcode', 'sealedcode', 'standbycode', 'performancestandbycode', 'drsecondarycode', 'haunhealthycode', 'removedcode'];

function health(vault, req) {
  const codes = { activecode: 200, uninitcode: 501, sealedcode: 503, standbycode: 429, performancestandbycode: 473, drsecondarycode: 472, haunhealthycode: 474, removedcode: 530 };
  for (const name of HEALTH_CODES) {
    if (req.query[name] === undefined) continue;
    const code = Number(req.query[name]);
    if (!Number.isInteger(code) || code < 1) throw badRequest(`bad code value ${req.query[name]}`);
    codes[name] = code;
  }
  const redirecting = vault.standbyOf !== null;
  const forwarding = Boolean(vault.forwarding);
  const removed = forwarding && vault.forwarding.removed;
  // A redirecting standby is always ready; a forwarding one has its own seal.
  const initialized = redirecting || vault.store.initialized;
  const sealed = !redirecting && vault.sealed;
  const standby = redirecting || forwarding;
  const body = {
    initialized,
    sealed,
    // A sealed or uninitialised server is not the active node, and says so.
    standby: standby || sealed,
    performance_standby: false,
    replication_performance_mode: 'disabled',
    replication_dr_mode: 'disabled',
    server_time_utc: Math.floor(Date.now() / 1000),
    version: VERSION,
    enterprise: false,
    ...(redirecting ? {} : clusterInfo(vault)),
    echo_duration_ms: 0,
    clock_skew_ms: 0,
    replication_primary_canary_age_ms: 0,
    removed_from_cluster: removed,
  };
  if (redirecting) Object.assign(body, { cluster_name: 'vault-cluster-standby', cluster_id: vault.standbyClusterId });
  if (standby && !sealed) Object.assign(body, { ha_connection_healthy: redirecting || (Boolean(vault.forwarding.active) && !removed), last_request_forwarding_heartbeat_ms: 0 });
  let status = codes.activecode;
  if (removed) status = codes.removedcode;
  else if (!initialized) status = codes.uninitcode;
  else if (sealed) status = codes.sealedcode;
  else if (standby && req.query.standbyok !== 'true') status = codes.standbycode;
  return json(status, body);
}

// The node's view of its HA cluster, in OpenBao's shape. A sealed node
// answers 503 like any other sealed request.
function leader(vault) {
  const self = vault.standbyOf === null && !vault.forwarding;
  const leaderAddress = self ? vault.address : (vault.standbyOf ?? vault.forwarding.active ?? '');
  return json(200, {
    ha_enabled: true,
    is_self: self,
    ...(self ? { active_time: vault.activeSince ?? vault.startedAt } : {}),
    leader_address: leaderAddress,
    leader_cluster_address: leaderAddress ? leaderAddress.replace(/:(\d+)$/, (m, port) => `:${Number(port) + 1}`) : '',
    raft_committed_index: 0,
    raft_applied_index: 0,
  });
}

function sealStatusBody(vault) {
  const s = vault.store;
  const recovery = vault.sealType !== 'shamir';
  return {
    type: vault.sealType,
    initialized: s.initialized,
    sealed: vault.sealed,
    t: s.threshold,
    n: s.shares,
    progress: vault.unsealParts.length,
    nonce: vault.unsealNonce,
    version: VERSION,
    build_date: BUILD_DATE,
    migration: false,
    ...clusterInfo(vault),
    recovery_seal: recovery,
    ...(recovery ? { recovery_seal_type: 'shamir' } : {}),
    storage_type: 'file',
  };
}

function sealStatus(vault) {
  return json(200, sealStatusBody(vault));
}

function validateSealConfig(shares, threshold, what = 'seal') {
  const fail = (why) => { throw badRequest(`invalid ${what} configuration: ${why}`); };
  if (!Number.isInteger(shares) || shares < 1) fail('shares must be at least one');
  if (!Number.isInteger(threshold) || threshold < 1) fail('threshold must be at least one');
  if (shares > 1 && threshold === 1) fail('threshold must be greater than one for multiple shares');
  if (shares > 255) fail('shares must be less than 256');
  if (threshold > shares) fail('threshold cannot be larger than shares');
}

// With an auto-unseal seal the server keeps its root key itself and hands
// out recovery keys instead, which stand in for unseal keys where a person
// must prove control (generate-root, unseal after sys/seal). The check
// value, threshold and shares kept are those of whichever keys were handed out.
function init(vault, req) {
  if (vault.store.initialized) throw badRequest('Vault is already initialized');
  const body = req.json();
  if (Array.isArray(body.pgp_keys) && body.pgp_keys.length > 0) throw badRequest('pgp_keys are not supported by this server');
  const recovery = vault.sealType !== 'shamir';
  if (!recovery && body.stored_shares > 0) throw badRequest('stored keys are not supported by the current seal type');
  const [given, ignored] = recovery ? ['recovery', 'secret'] : ['secret', 'recovery'];
  if (body[`${ignored}_shares`] > 0 || body[`${ignored}_threshold`] > 0) {
    throw badRequest(`parameters ${ignored}_shares,${ignored}_threshold not applicable to seal type ${vault.sealType}`);
  }
  const shares = body[`${given}_shares`] ?? 0;
  const threshold = body[`${given}_threshold`] ?? 0;
  // A recovery seal may be initialised without recovery keys at all.
  if (!recovery || shares !== 0 || threshold !== 0) validateSealConfig(shares, threshold, recovery ? 'recovery' : 'seal');

  const rootKey = randomBytes(ROOT_KEY_BYTES);
  const keys = shares === 0 ? [] : shares === 1 ? [rootKey] : split(rootKey, shares, threshold);
  Object.assign(vault.store, {
    initialized: true,
    sealType: vault.sealType,
    shares,
    threshold,
    rootKeyCheck: keyCheck(rootKey),
    clusterName: `vault-cluster-${randomBytes(4).toString('hex')}`,
    clusterId: randomUUID(),
  });
  const root = issueToken(vault, { policies: [], root: true, displayName: 'root', origin: 'sys/init' });
  vault.sealed = true;
  vault.resetUnseal();
  vault.save();
  const hex = keys.map((k) => k.toString('hex'));
  const base64 = keys.map((k) => k.toString('base64'));
  if (!recovery) return json(200, { keys: hex, keys_base64: base64, root_token: root.id });
  vault.sealed = false;
  return json(200, { keys: [], keys_base64: [], recovery_keys: hex, recovery_keys_base64: base64, root_token: root.id });
}

function unseal(vault, req) {
  if (!vault.store.initialized) throw badRequest('Vault is not initialized');
  const body = req.json();
  if (body.reset === true) {
    vault.resetUnseal();
    return sealStatus(vault);
  }
  if (body.key === undefined || body.key === '') throw badRequest("'key' must be specified in request body as JSON, or 'reset' set to true");
  const key = decodeKey(body.key);
  checkKeyLength(vault, key);
  if (!vault.sealed) return sealStatus(vault);

  if (vault.unsealParts.length === 0) vault.unsealNonce = randomUUID();
  addPart(vault.unsealParts, key);
  if (vault.unsealParts.length < vault.store.threshold) return sealStatus(vault);

  const rootKey = recoverRootKey(vault, vault.unsealParts);
  vault.resetUnseal();
  if (!rootKey) {
    throw badRequest(vault.sealType === 'shamir' ? 'Unseal failed, invalid key' : 'invalid key: failed to verify recovery key: recovery key does not match submitted values');
  }
  vault.sealed = false;
  vault.activeSince = new Date().toISOString();
  return sealStatus(vault);
}

function seal(vault) {
  vault.seal();
  return noContent();
}

function generateRootStatus(vault, extra = {}) {
  const g = vault.generateRoot;
  return json(200, {
    nonce: g?.nonce ?? '',
    started: g !== null,
    progress: g?.parts.length ?? 0,
    required: vault.store.threshold,
    complete: false,
    encoded_token: '',
    encoded_root_token: '',
    pgp_fingerprint: '',
    otp: '',
    otp_length: OTP_LENGTH,
    ...extra,
  });
}

function startGenerateRoot(vault, req) {
  if (vault.generateRoot) throw badRequest('root generation already in progress');
  const body = req.json();
  if (body.pgp_key) throw badRequest('pgp_key is not supported by this server');
  if (body.otp && body.otp.length !== OTP_LENGTH) throw badRequest('OTP string is wrong length');
  const otp = body.otp || base62(OTP_LENGTH);
  vault.generateRoot = { nonce: randomUUID(), otp, parts: [] };
  return generateRootStatus(vault, { otp: body.otp ? '' : otp });
}

function cancelGenerateRoot(vault) {
  vault.generateRoot = null;
  return noContent();
}

function xorBytes(a, b) {
  return Buffer.from(a.map((byte, i) => byte ^ b[i]));
}

function updateGenerateRoot(vault, req) {
  const g = vault.generateRoot;
  const body = req.json();
  if (body.key === undefined || body.key === '') throw badRequest("'key' must be specified in request body as JSON");
  const key = decodeKey(body.key);
  checkKeyLength(vault, key);
  if (!g) throw badRequest('no root generation in progress');
  if (body.nonce !== g.nonce) throw badRequest(`incorrect nonce supplied; nonce for this root generation operation is "${g.nonce}"`);
  // Unlike unseal, generate-root refuses a repeated share outright.
  if (g.parts.some((p) => p.equals(key))) throw badRequest('given key has already been provided during this generation operation');
  g.parts.push(key);
  // An update's answer carries no OTP length.
  if (g.parts.length < vault.store.threshold) return generateRootStatus(vault, { otp_length: 0 });

  const rootKey = recoverRootKey(vault, g.parts);
  g.parts = [];
  if (!rootKey) {
    throw badRequest(vault.sealType === 'shamir'
      ? 'root key verification failed: Unseal failed, invalid key'
      : 'root generation aborted: unable to authenticate: recovery key verification failed: recovery key does not match submitted values');
  }
  const token = issueToken(vault, { policies: [], root: true, displayName: 'root', origin: 'sys/generate-root' });
  const encoded = xorBytes(Buffer.from(token.id), Buffer.from(g.otp)).toString('base64').replace(/=+$/, '');
  vault.generateRoot = null;
  return json(200, {
    nonce: g.nonce,
    started: true,
    progress: vault.store.threshold,
    required: vault.store.threshold,
    complete: true,
    encoded_token: encoded,
    encoded_root_token: encoded,
    pgp_fingerprint: '',
    otp: '',
    otp_length: 0,
  });
}

const open = { unauthenticated: true, whileSealed: true };

export const routes = [
  { pattern: /^sys\/health$/, GET: health, HEAD: health, ...open, onStandby: true, raw: true, rootOnly: 'seal' },
  { pattern: /^sys\/seal-status$/, GET: sealStatus, ...open, raw: true, anyNamespace: true },
  { pattern: /^sys\/init$/, GET: (v) => json(200, { initialized: v.store.initialized }), PUT: init, ...open, raw: true, rootOnly: 'seal' },
  { pattern: /^sys\/leader$/, GET: leader, unauthenticated: true, anyNamespace: true, onStandby: true },
  { pattern: /^sys\/unseal$/, PUT: unseal, ...open, raw: true, rootOnly: 'seal' },
  { pattern: /^sys\/seal$/, PUT: seal, sudo: true, rootOnly: 'seal' },
  // Vault 2.x wants a token here unless its configuration opens the
  // endpoints again; OpenBao's listener can switch them off (settings).
  { pattern: /^sys\/generate-root\/attempt$/, GET: (v) => generateRootStatus(v), PUT: startGenerateRoot, DELETE: cancelGenerateRoot, unauthenticated: true, generateRoot: true, rootOnly: 'seal' },
  { pattern: /^sys\/generate-root\/update$/, PUT: updateGenerateRoot, unauthenticated: true, generateRoot: true, rootOnly: 'seal' },
];

