// The emulated server's state. Everything a real server keeps in its storage
// backend is persisted in one JSON file; the seal state and in-flight
// unseal/generate-root progress live in memory only, so a restart comes back
// sealed exactly like a real server.
import fs from 'node:fs';
import path from 'node:path';
import { randomUUID, randomBytes } from 'node:crypto';

const STATE_FILE = 'vault-state.json';

// "90s", "2m", "1h30m" or a whole number of seconds; NaN when malformed.
function durationSeconds(text) {
  if (/^\d+$/.test(text)) return Number(text);
  const units = { s: 1, m: 60, h: 3600 };
  const re = /(\d+)([smh])/y;
  let total = 0;
  let m;
  while ((m = re.exec(text)) !== null) {
    total += Number(m[1]) * units[m[2]];
    if (re.lastIndex === text.length) return total;
  }
  return NaN;
}

function shortId() {
  return randomBytes(4).toString('hex');
}

export function mountEntry(type, description = '', options = null, extra = {}) {
  return {
    accessor: `${type.replace(/-/g, '_')}_${shortId()}`,
    config: { default_lease_ttl: 0, force_no_cache: false, max_lease_ttl: 0 },
    description,
    external_entropy_access: false,
    local: false,
    options,
    plugin_version: '',
    running_plugin_version: `v1.17.2+builtin.vault`,
    running_sha256: '',
    seal_wrap: false,
    type,
    uuid: randomUUID(),
    ...extra,
  };
}

function freshStore() {
  return {
    initialized: false,
    threshold: 0,
    shares: 0,
    rootKeyCheck: null,
    clusterName: null,
    clusterId: null,
    tokens: {},
    policies: {},
    authMounts: { 'token/': mountEntry('token', 'token based credentials', null, { config: { default_lease_ttl: 0, force_no_cache: false, max_lease_ttl: 0, token_type: 'default-service' } }) },
    mounts: {
      'cubbyhole/': mountEntry('cubbyhole', 'per-token private secret storage', null, { local: true }),
      'identity/': mountEntry('identity', 'identity store'),
      'sys/': mountEntry('system', 'system endpoints used for control, policy and debugging'),
    },
    // Backend storage per mount, keyed like the request path ("auth/cert/", "secret/").
    storage: {},
  };
}

// What a real server takes from its configuration file rather than its
// storage: kept across restarts, changed only by a start option or the
// control API.
//   generateRoot: "open" (Vault 1.x, or OpenBao whose listener allows it),
//     "authenticated" (Vault 2.x without enable_unauthenticated_access),
//     "disabled" (OpenBao's default listener);
//   maxLeaseTtl: the system-wide maximum lease in seconds (max_lease_ttl);
//   seal: "shamir" (unseal keys) or "static" (an auto-unseal seal with
//     recovery keys), the type a server not yet initialised takes;
//   autoUnsealDelayMs: how long an auto-unseal seal takes to unseal itself
//     at start.
export const DEFAULT_SETTINGS = { generateRoot: 'open', maxLeaseTtl: 2764800, seal: 'shamir', autoUnsealDelayMs: 0 };
export const GENERATE_ROOT_MODES = ['open', 'authenticated', 'disabled'];
export const SEAL_TYPES = ['shamir', 'static'];

export class VaultState {
  constructor(dir, settings = {}) {
    this.dir = dir;
    this.settings = { ...DEFAULT_SETTINGS };
    this.configure(settings);
    this.file = path.join(dir, STATE_FILE);
    this.k8sTokens = new Map(); // jwt -> {namespace, serviceAccount}; the harness plays the cluster
    this.wrapped = new Map(); // wrapping token -> {body, expires}
    this.standbyOf = null;
    this.startedAt = new Date().toISOString();
    this.load();
  }

  // Validates and applies settings (see DEFAULT_SETTINGS); throws TypeError.
  configure(changes) {
    const next = { ...this.settings };
    for (const [name, value] of Object.entries(changes)) {
      if (value === undefined || value === null) continue;
      if (name === 'generateRoot') {
        if (!GENERATE_ROOT_MODES.includes(value)) throw new TypeError(`generateRoot must be one of ${GENERATE_ROOT_MODES.join(', ')}`);
        next.generateRoot = value;
      } else if (name === 'maxLeaseTtl') {
        const seconds = typeof value === 'number' ? value : durationSeconds(value);
        if (!Number.isInteger(seconds) || seconds <= 0) throw new TypeError(`maxLeaseTtl must be a positive duration, not ${JSON.stringify(value)}`);
        next.maxLeaseTtl = seconds;
      } else if (name === 'seal') {
        if (!SEAL_TYPES.includes(value)) throw new TypeError(`seal must be one of ${SEAL_TYPES.join(', ')}`);
        next.seal = value;
      } else if (name === 'autoUnsealDelayMs') {
        if (!Number.isInteger(value) || value < 0) throw new TypeError('autoUnsealDelayMs must be a whole number of milliseconds');
        next.autoUnsealDelayMs = value;
      } else {
        throw new TypeError(`unknown setting ${name}`);
      }
    }
    this.settings = next;
    return this.settings;
  }

  // The seal in force: the one the server was initialised with, else the setting's.
  get sealType() {
    return this.store.initialized ? (this.store.sealType ?? 'shamir') : this.settings.seal;
  }

  load() {
    this.store = fs.existsSync(this.file) ? JSON.parse(fs.readFileSync(this.file, 'utf8')) : freshStore();
    this.sealed = true;
    this.resetUnseal();
    this.generateRoot = null;
    this.autoUnseal();
  }

  // An auto-unseal seal unseals an initialised server at start by itself,
  // after the configured delay.
  autoUnseal() {
    clearTimeout(this.autoUnsealTimer);
    if (this.sealType === 'shamir' || !this.store.initialized) return;
    const delay = this.settings.autoUnsealDelayMs;
    if (delay === 0) {
      this.sealed = false;
      return;
    }
    this.autoUnsealTimer = setTimeout(() => { this.sealed = false; }, delay);
    this.autoUnsealTimer.unref();
  }

  // Reads the storage again without touching the seal state: a standby
  // sharing the active node's storage sees its writes.
  reloadStore() {
    if (fs.existsSync(this.file)) this.store = JSON.parse(fs.readFileSync(this.file, 'utf8'));
  }

  save() {
    fs.writeFileSync(this.file, JSON.stringify(this.store, null, 1));
  }

  resetUnseal() {
    this.unsealParts = [];
    this.unsealNonce = '';
  }

  seal() {
    clearTimeout(this.autoUnsealTimer);
    this.sealed = true;
    this.resetUnseal();
    this.generateRoot = null;
  }

  // What a process restart on the same data directory does.
  restart() {
    this.load();
  }

  storageFor(mountPath) {
    this.store.storage[mountPath] ??= {};
    return this.store.storage[mountPath];
  }

  summary() {
    const s = this.store;
    const roles = {};
    const authConfig = {};
    for (const [mount, entry] of Object.entries(s.authMounts)) {
      const data = s.storage[`auth/${mount}`];
      if (!data) continue;
      if (data.roles) roles[mount] = data.roles;
      if (data.config) authConfig[mount] = data.config;
    }
    // kvRaw holds each secret's JSON text as stored, for numbers JSON.parse would round.
    const kv = {};
    const kvRaw = {};
    for (const mount of Object.keys(s.mounts)) {
      const data = s.storage[mount];
      if (!data?.kv) continue;
      // A version 2 key may have settings but no version yet.
      const raw = Object.entries(data.kv).filter(([, v]) => !v.versions || v.versions.length).map(([k, v]) => [k, v.versions ? v.versions.at(-1).data : v]);
      kvRaw[mount] = Object.fromEntries(raw);
      kv[mount] = Object.fromEntries(raw.map(([k, text]) => [k, JSON.parse(text)]));
    }
    return {
      initialized: s.initialized,
      sealed: this.sealed,
      sealType: this.sealType,
      standby: this.standbyOf !== null || Boolean(this.forwarding),
      threshold: s.threshold,
      shares: s.shares,
      unsealProgress: this.unsealParts.length,
      generateRootInProgress: this.generateRoot !== null,
      generateRootProgress: this.generateRoot?.parts.length ?? 0,
      authMethods: Object.fromEntries(Object.entries(s.authMounts).map(([k, v]) => [k, { type: v.type, description: v.description }])),
      authConfig,
      policies: s.policies,
      roles,
      mounts: Object.fromEntries(Object.entries(s.mounts).map(([k, v]) => [k, { type: v.type, options: v.options }])),
      kv,
      kvRaw,
      tokens: Object.values(s.tokens).map((t) => ({ id: t.id, accessor: t.accessor, policies: t.policies, root: t.root, displayName: t.displayName, path: t.path, namespace: t.namespace ?? '' })),
      namespaces: Object.keys(s.namespaces ?? {}).sort(),
    };
  }
}
