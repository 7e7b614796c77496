// Key/value secrets engine, version 1 (plain paths) and version 2 (data/,
// metadata/, config). Values are stored as compact raw JSON text, so numbers
// come back exactly as they were written.
import { envelope, noContent, notFound, errors, badRequest } from './reply.mjs';
import { RawJson, rawMembers, objectText } from './rawjson.mjs';
import { parseBool } from './fields.mjs';

const V1_LEASE = 2764800; // 32 days, the default lease a real server reports on reads
const V2_DATA_FIELDS = new Set(['data', 'options', 'version']);

function parseObjectBody(req) {
  if (req.body.trim() === '') return null;
  try {
    return rawMembers(req.body);
  } catch (e) {
    throw badRequest(`failed to parse JSON input: ${e.message}`);
  }
}

// Direct children of `prefix` among `keys`: leaf names and "folder/" names.
function childKeys(keys, prefix) {
  const children = new Set();
  for (const key of keys) {
    if (!key.startsWith(prefix)) continue;
    const rest = key.slice(prefix.length);
    const slash = rest.indexOf('/');
    children.add(slash === -1 ? rest : rest.slice(0, slash + 1));
  }
  children.delete('');
  return [...children].sort();
}

function listAnswer(keys, mountType) {
  return keys.length ? envelope({ keys }, { mount_type: mountType }) : notFound();
}

function listPrefix(key) {
  return key === '' || key.endsWith('/') ? key : `${key}/`;
}

function handleV1(store, req, key) {
  switch (req.operation) {
    case 'LIST':
      return listAnswer(childKeys(Object.keys(store.kv), listPrefix(key)), 'kv');
    case 'GET':
      return key in store.kv ? envelope(new RawJson(store.kv[key]), { lease_duration: V1_LEASE, mount_type: 'kv' }) : notFound();
    case 'PUT': {
      // Any object is a secret here, its members stored as they came.
      const members = parseObjectBody(req);
      if (key === '') throw badRequest('missing path');
      if (!members?.size) throw badRequest('missing data fields');
      store.kv[key] = objectText(members);
      return noContent();
    }
    case 'DELETE':
      delete store.kv[key];
      return noContent();
    default:
      return null;
  }
}

function versionMetadata(version, n) {
  return { created_time: version.created_time, custom_metadata: null, deletion_time: version.deletion_time, destroyed: version.destroyed, version: n };
}

// The check-and-set version a write gives in options.cas, or undefined.
function casOf(members) {
  const text = members.get('options');
  if (text === undefined || text === 'null') return undefined;
  const options = JSON.parse(text);
  if (options === null || typeof options !== 'object' || options.cas === undefined || options.cas === null) return undefined;
  const cas = typeof options.cas === 'string' && /^\d+$/.test(options.cas) ? Number(options.cas) : options.cas;
  if (!Number.isInteger(cas) || cas < 0) throw badRequest('error parsing check-and-set parameter');
  return cas;
}

// A write that must give a version (the engine's or the key's cas_required)
// and one that gives a version other than the current one are refused;
// version 0 stands for a key without versions.
function checkAndSet(store, entry, members) {
  const cas = casOf(members);
  if (cas === undefined) {
    if (store.config?.cas_required || entry?.cas_required) throw badRequest('check-and-set parameter required for this call');
    return;
  }
  if (cas !== (entry?.versions.length ?? 0)) throw badRequest('check-and-set parameter did not match the current version');
}

function handleV2Data(store, req, key) {
  const secret = store.kv[key];
  switch (req.operation) {
    case 'GET': {
      if (!secret?.versions.length) return notFound();
      const n = req.query.version ? Number(req.query.version) : secret.versions.length;
      const version = secret.versions[n - 1];
      if (!version) return notFound();
      const live = version.deletion_time === '' && !version.destroyed;
      const answer = envelope({ data: live ? new RawJson(version.data) : null, metadata: versionMetadata(version, n) }, { mount_type: 'kv' });
      // A deleted or destroyed version still shows its metadata, under a 404.
      return live ? answer : { ...answer, status: 404 };
    }
    case 'PUT': {
      // The secret goes under "data"; other members are not part of it. A
      // client that sends the secret's own members unwrapped is refused,
      // unless one of them happens to be an object named "data".
      const members = parseObjectBody(req) ?? new Map();
      const data = members.get('data');
      if (data === undefined || data === 'null') throw badRequest('no data provided');
      if (!data.startsWith('{')) {
        const value = JSON.parse(data);
        const kind = Array.isArray(value) ? 'slice' : { string: 'string', number: 'float64', boolean: 'bool' }[typeof value];
        throw badRequest(`Field validation failed: error converting input ${Array.isArray(value) ? data : value} for field "data": '' expected a map, got '${kind}'`);
      }
      checkAndSet(store, secret, members);
      const version = { data: objectText(rawMembers(data)), created_time: new Date().toISOString(), deletion_time: '', destroyed: false };
      const entry = store.kv[key] ?? { versions: [] };
      entry.versions.push(version);
      entry.updated_time = version.created_time;
      store.kv[key] = entry;
      const ignored = [...members.keys()].filter((k) => !V2_DATA_FIELDS.has(k)).sort();
      const warnings = ignored.length ? [`Endpoint ignored these unrecognized parameters: [${ignored.join(' ')}]`] : null;
      return envelope(versionMetadata(version, entry.versions.length), { mount_type: 'kv', warnings });
    }
    case 'DELETE':
      if (secret?.versions.length) secret.versions.at(-1).deletion_time = new Date().toISOString();
      return noContent();
    default:
      return null;
  }
}

function handleV2Metadata(store, req, key) {
  switch (req.operation) {
    case 'LIST':
      return listAnswer(childKeys(Object.keys(store.kv), listPrefix(key)), 'kv');
    case 'GET': {
      const secret = store.kv[key];
      if (!secret) return notFound();
      const versions = Object.fromEntries(secret.versions.map((v, i) => [String(i + 1), { created_time: v.created_time, deletion_time: v.deletion_time, destroyed: v.destroyed }]));
      return envelope({
        cas_required: secret.cas_required ?? false,
        created_time: secret.created_time ?? secret.versions[0].created_time,
        current_version: secret.versions.length,
        custom_metadata: null,
        delete_version_after: '0s',
        max_versions: secret.max_versions ?? 0,
        oldest_version: 0,
        updated_time: secret.updated_time ?? secret.versions.at(-1).created_time,
        versions,
      }, { mount_type: 'kv' });
    }
    case 'PUT': {
      // The key's own settings; a key may have them before any version.
      if (key === '') throw badRequest('missing path');
      const body = req.json();
      const now = new Date().toISOString();
      const entry = store.kv[key] ?? { versions: [], created_time: now };
      if (body.cas_required !== undefined) entry.cas_required = parseBool(body.cas_required, 'cas_required');
      if (body.max_versions !== undefined) entry.max_versions = Number(body.max_versions);
      entry.updated_time = now;
      store.kv[key] = entry;
      return noContent();
    }
    case 'DELETE':
      delete store.kv[key];
      return noContent();
    default:
      return null;
  }
}

// The engine's settings: cas_required makes every write give options.cas.
function handleV2Config(store, req) {
  if (req.operation === 'GET') {
    return envelope({ cas_required: store.config?.cas_required ?? false, delete_version_after: '0s', max_versions: store.config?.max_versions ?? 0 }, { mount_type: 'kv' });
  }
  if (req.operation !== 'PUT') return null;
  const body = req.json();
  store.config ??= {};
  if (body.cas_required !== undefined) store.config.cas_required = parseBool(body.cas_required, 'cas_required');
  if (body.max_versions !== undefined) store.config.max_versions = Number(body.max_versions);
  return noContent();
}

function handleV2(store, req, rest) {
  if (rest === 'config') return handleV2Config(store, req);
  const m = /^(data|metadata)(?:\/(.*))?$/.exec(rest);
  if (!m) {
    return errors(404, 'Invalid path for a versioned K/V secrets engine. See the API docs for the appropriate API endpoints to use. If using the Vault CLI, use \'vault kv get\' for this operation.');
  }
  return m[1] === 'data' ? handleV2Data(store, req, m[2] ?? '') : handleV2Metadata(store, req, m[2] ?? '');
}

// "kv" without options is version 1, where "data/..." is an ordinary path.
export function isVersion2(entry) {
  return entry.options?.version === '2';
}

// Whether a write would update an existing entry (capability "update") or create one.
export function kvEntryExists(vault, mount, rest) {
  const kv = vault.store.storage[mount.path]?.kv ?? {};
  if (!isVersion2(mount.entry)) return rest in kv;
  const m = /^data\/(.*)$/.exec(rest);
  return m ? m[1] in kv : true;
}

// Answer for a request under a kv mount, or null when no handler fits.
export function handleKv(vault, req, mount, rest) {
  const store = vault.storageFor(mount.path);
  store.kv ??= {};
  const answer = isVersion2(mount.entry) ? handleV2(store, req, rest) : handleV1(store, req, rest);
  if (answer && req.operation !== 'GET' && req.operation !== 'LIST') vault.save();
  return answer;
}
