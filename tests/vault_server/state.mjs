// The emulated server's state. Everything a real server keeps in its storage
// backend is persisted in one JSON file; the seal state and in-flight
// unseal/generate-root progress live in memory only, so a restart comes back
// sealed exactly like a real server.
import fs from 'node:fs';
import path from 'node:path';
import { randomUUID, randomBytes } from 'node:crypto';

const STATE_FILE = 'vault-state.json';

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

export class VaultState {
  constructor(dir) {
    this.dir = dir;
    this.file = path.join(dir, STATE_FILE);
    this.k8sTokens = new Map(); // jwt -> {namespace, serviceAccount}; the harness plays the cluster
    this.wrapped = new Map(); // wrapping token -> {body, expires}
    this.standbyOf = null;
    this.load();
  }

  load() {
    this.store = fs.existsSync(this.file) ? JSON.parse(fs.readFileSync(this.file, 'utf8')) : freshStore();
    this.sealed = true;
    this.resetUnseal();
    this.generateRoot = null;
  }

  save() {
    fs.writeFileSync(this.file, JSON.stringify(this.store, null, 1));
  }

  resetUnseal() {
    this.unsealParts = [];
    this.unsealNonce = '';
  }

  seal() {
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
      const raw = Object.entries(data.kv).map(([k, v]) => [k, v.versions ? v.versions.at(-1).data : v]);
      kvRaw[mount] = Object.fromEntries(raw);
      kv[mount] = Object.fromEntries(raw.map(([k, text]) => [k, JSON.parse(text)]));
    }
    return {
      initialized: s.initialized,
      sealed: this.sealed,
      standby: this.standbyOf !== null,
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
      tokens: Object.values(s.tokens).map((t) => ({ id: t.id, accessor: t.accessor, policies: t.policies, root: t.root, displayName: t.displayName, path: t.path })),
    };
  }
}
