// Namespaces: each one a server of its own inside the server, with its own
// auth methods, policies, mounts and their data, named by the
// X-Vault-Namespace header and/or leading path segments ("team1/sys/mounts").
// The seal, the tokens and the quotas stay the root namespace's.
import { randomUUID } from 'node:crypto';
import { envelope, noContent, notFound, badRequest } from './reply.mjs';
import { mountEntry } from './state.mjs';
import { base62, revokeToken } from './tokens.mjs';

// Names a namespace may not take: they would shadow the paths of the system.
const RESERVED = ['sys', 'auth', 'cubbyhole', 'identity', 'audit', 'root'];

function freshNamespace(path) {
  return {
    id: base62(6),
    uuid: randomUUID(),
    path,
    custom_metadata: {},
    authMounts: { 'token/': mountEntry('ns_token', 'token based credentials', null, { config: { default_lease_ttl: 0, force_no_cache: false, max_lease_ttl: 0, token_type: 'default-service' } }) },
    mounts: {
      'cubbyhole/': mountEntry('ns_cubbyhole', 'per-token private secret storage', null, { local: true }),
      'identity/': mountEntry('ns_identity', 'identity store'),
      'sys/': mountEntry('ns_system', 'system endpoints used for control, policy and debugging'),
    },
    policies: {},
    storage: {},
  };
}

function namespaces(vault) {
  const root = vault.root ?? vault;
  root.store.namespaces ??= {};
  return root.store.namespaces;
}

export function namespaceExists(vault, path) {
  return path === '' || path in namespaces(vault);
}

// The server as seen from inside namespace `path` ("" for the root): the
// same object but for the namespace's own tables, so every handler works
// unchanged. Everything else (seal, tokens, settings) is the root's.
export function namespaceView(vault, path) {
  const root = vault.root ?? vault;
  if (!path) return root;
  const data = namespaces(root)[path];
  const store = Object.create(root.store);
  Object.assign(store, { authMounts: data.authMounts, mounts: data.mounts, policies: data.policies, storage: data.storage });
  const view = Object.create(root);
  Object.assign(view, { store, root, namespace: path, namespaceId: data.id, save: () => root.save() });
  return view;
}

// Where a request goes: the header's namespace, then as many leading
// segments of the path as name namespaces inside it.
// Answers {namespace, rel, byHeader, byPrefix, missing}.
export function locate(vault, header, rel) {
  const named = (header ?? '').trim().replace(/^\/+|\/+$/g, '');
  let namespace = named ? `${named}/` : '';
  const missing = !namespaceExists(vault, namespace);
  let byPrefix = false;
  if (!missing) {
    for (;;) {
      const slash = rel.indexOf('/');
      const candidate = `${namespace}${slash === -1 ? rel : rel.slice(0, slash)}/`;
      if (slash === -1 || !(candidate in namespaces(vault))) break;
      namespace = candidate;
      rel = rel.slice(slash + 1);
      byPrefix = true;
    }
  }
  return { namespace, rel, byHeader: named !== '', byPrefix, missing };
}

function record(data) {
  return { custom_metadata: data.custom_metadata, id: data.id, locked: false, path: data.path, tainted: false, uuid: data.uuid };
}

function fullPath(vault, name) {
  return `${vault.namespace ?? ''}${name.replace(/\/+$/, '')}/`;
}

function readNamespace(vault, req, { name }) {
  const data = namespaces(vault)[fullPath(vault, name)];
  return data ? envelope(record(data), { mount_type: 'system' }) : notFound();
}

// Creating an existing namespace answers it unchanged.
function createNamespace(vault, req, { name }) {
  const bare = name.replace(/\/+$/, '');
  if (RESERVED.includes(bare)) throw badRequest(`"${bare}/" is a reserved path and cannot be used as a namespace name`);
  if (/\s/.test(bare)) throw badRequest(`"${bare}" contains space characters that cannot be used in a namespace name`);
  if (bare.includes('/')) throw badRequest(`"${bare}" contains a slash: create nested namespaces one level at a time`);
  const path = fullPath(vault, bare);
  const all = namespaces(vault);
  all[path] ??= freshNamespace(path);
  vault.save();
  return envelope(record(all[path]), { mount_type: 'system' });
}

// Deletes the namespace with the namespaces inside it and their tokens.
function deleteNamespace(vault, req, { name }) {
  const path = fullPath(vault, name);
  const all = namespaces(vault);
  if (!all[path]) return envelope(null, { warnings: ['requested namespace does not exist'], mount_type: 'system' });
  for (const inner of Object.keys(all).filter((p) => p.startsWith(path))) delete all[inner];
  for (const token of Object.values(vault.store.tokens)) {
    if ((token.namespace ?? '').startsWith(path)) revokeToken(vault, token, 'namespace deleted');
  }
  vault.save();
  return noContent();
}

function listNamespaces(vault) {
  const here = vault.namespace ?? '';
  const children = Object.values(namespaces(vault)).filter((d) => d.path !== here && d.path.startsWith(here) && !d.path.slice(here.length, -1).includes('/'));
  if (!children.length) return notFound();
  const keyInfo = Object.fromEntries(children.map((d) => [d.path.slice(here.length), record(d)]).sort());
  return envelope({ key_info: keyInfo, keys: Object.keys(keyInfo) }, { mount_type: 'system' });
}

export const routes = [
  { pattern: /^sys\/namespaces\/?$/, LIST: listNamespaces },
  { pattern: /^sys\/namespaces\/(?<name>.+)$/, GET: readNamespace, PUT: createNamespace, DELETE: deleteNamespace },
];
