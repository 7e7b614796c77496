// A stand-in for the Kubernetes API server on the test server's own
// listener (/api/..., /apis/...: Vault's paths are all below /v1/): the
// Secrets of a namespace and TokenReview, as a pod's service account reaches
// them, with the statuses and Status objects of a real API server.
//
// The tokens it knows are those the harness registers for the Kubernetes
// login (vault.k8sTokens): a request with any other bearer token is 401. Its
// RBAC is a list of refusals ({verb, resource}, "*" for any), each a 403
// worded as the real authorizer words it; everything else is allowed.
// Objects live in memory and survive the Vault server's restart.
import { randomUUID } from 'node:crypto';

const SECRETS = /^\/api\/v1\/namespaces\/(?<ns>[^/]+)\/secrets(?:\/(?<name>[^/]+))?$/;
const TOKEN_REVIEWS = '/apis/authentication.k8s.io/v1/tokenreviews';
const DATA_KEY = /^[-._a-zA-Z0-9]+$/;
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function reply(status, body) {
  return { status, headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) };
}

function status(code, reason, message, details = undefined) {
  return reply(code, { kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Failure', message, reason, ...(details ? { details } : {}), code });
}

export class KubeApi {
  constructor(tokens) {
    this.tokens = tokens;
    this.reset();
  }

  reset() {
    this.secrets = new Map(); // "namespace/name" -> the object as stored
    this.forbidden = [];
    this.version = 1000;
  }

  static serves(path) {
    return path.startsWith('/api/') || path.startsWith('/apis/');
  }

  // Puts an object in place as a test (or another client) would have made
  // it; a new resourceVersion, the rest as given.
  put(object) {
    const { namespace = 'default', name } = object.metadata ?? {};
    if (!name) throw new TypeError('a Secret needs metadata.name');
    const stored = this.store(namespace, structuredClone(object), this.secrets.get(`${namespace}/${name}`));
    return stored;
  }

  list() {
    return [...this.secrets.values()];
  }

  store(namespace, object, existing) {
    object.apiVersion = 'v1';
    object.kind = 'Secret';
    object.type ??= 'Opaque';
    object.metadata = {
      ...object.metadata,
      namespace,
      uid: existing?.metadata.uid ?? randomUUID(),
      creationTimestamp: existing?.metadata.creationTimestamp ?? new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
      resourceVersion: String(++this.version),
    };
    delete object.stringData;
    if (object.data && Object.keys(object.data).length === 0) delete object.data;
    this.secrets.set(`${namespace}/${object.metadata.name}`, object);
    return object;
  }

  refused(verb, resource) {
    return this.forbidden.some((r) => (r.verb === '*' || r.verb === verb) && (r.resource === '*' || r.resource === resource));
  }

  handle({ method, path, query, headers, body }) {
    const bearer = /^Bearer (.+)$/.exec(headers.authorization ?? '')?.[1];
    const account = bearer === undefined ? undefined : this.tokens.get(bearer);
    if (!account) return status(401, 'Unauthorized', 'Unauthorized');
    const user = `system:serviceaccount:${account.namespace}:${account.serviceAccount}`;
    if (path === TOKEN_REVIEWS && method === 'POST') return this.review(user, body);
    const m = SECRETS.exec(path);
    if (!m) return status(404, 'NotFound', 'the server could not find the requested resource');
    const { ns, name } = m.groups;
    const verb = { GET: 'get', POST: 'create', PUT: 'update', DELETE: 'delete' }[method] ?? method.toLowerCase();
    if ((method === 'POST') === (name !== undefined) && method !== 'DELETE') {
      return status(405, 'MethodNotAllowed', 'the server does not allow this method on the requested resource');
    }
    if (this.refused(verb, 'secrets')) {
      const what = name ? `secrets "${name}"` : 'secrets';
      return status(403, 'Forbidden', `${what} is forbidden: User "${user}" cannot ${verb} resource "secrets" in API group "" in the namespace "${ns}"`,
        { ...(name ? { name } : {}), kind: 'secrets' });
    }
    const key = `${ns}/${name}`;
    const notFound = () => status(404, 'NotFound', `secrets "${name}" not found`, { name, kind: 'secrets' });
    if (method === 'GET') return this.secrets.has(key) ? reply(200, this.secrets.get(key)) : notFound();
    if (method === 'DELETE') {
      if (!this.secrets.delete(key)) return notFound();
      return reply(200, { kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Success', details: { name, kind: 'secrets' } });
    }

    let object;
    try {
      object = JSON.parse(body);
    } catch {
      return status(400, 'BadRequest', 'the request body is not JSON');
    }
    const given = object?.metadata?.name;
    const invalid = this.invalid(object, method === 'POST' ? given : name);
    if (invalid) return invalid;
    const dryRun = query.dryRun === 'All';
    if (method === 'POST') {
      if (this.secrets.has(`${ns}/${given}`)) {
        return status(409, 'AlreadyExists', `secrets "${given}" already exists`, { name: given, kind: 'secrets' });
      }
      delete object.metadata.resourceVersion;
      return reply(201, dryRun ? object : this.store(ns, object, null));
    }
    const existing = this.secrets.get(key);
    if (!existing) return notFound();
    const version = object.metadata.resourceVersion;
    if (version !== undefined && version !== existing.metadata.resourceVersion) {
      return status(409, 'Conflict', `Operation cannot be fulfilled on secrets "${name}": the object has been modified; please apply your changes to the latest version and try again`,
        { name, kind: 'secrets' });
    }
    return reply(200, dryRun ? { ...object, metadata: { ...object.metadata, resourceVersion: existing.metadata.resourceVersion } } : this.store(ns, object, existing));
  }

  // A Secret the API server would refuse to store, as its 422.
  invalid(object, name) {
    const fail = (message) => status(422, 'Invalid', `Secret "${name}" is invalid: ${message}`, { name, kind: 'Secret' });
    if (!object || typeof object !== 'object' || !object.metadata) return status(400, 'BadRequest', 'the object has no metadata');
    if (object.metadata.name !== name) return status(400, 'BadRequest', 'the name of the object does not match the name on the URL');
    for (const [key, value] of Object.entries(object.data ?? {})) {
      if (!DATA_KEY.test(key)) return fail(`data[${key}]: Invalid value: a valid config key must consist of alphanumeric characters, '-', '_' or '.'`);
      if (typeof value !== 'string' || !BASE64.test(value)) return fail(`data[${key}]: Invalid value: illegal base64 data`);
    }
    return null;
  }

  review(user, body) {
    if (this.refused('create', 'tokenreviews')) {
      return status(403, 'Forbidden', `tokenreviews.authentication.k8s.io is forbidden: User "${user}" cannot create resource "tokenreviews" in API group "authentication.k8s.io" at the cluster scope`,
        { group: 'authentication.k8s.io', kind: 'tokenreviews' });
    }
    let spec;
    try {
      spec = JSON.parse(body).spec ?? {};
    } catch {
      return status(400, 'BadRequest', 'the request body is not JSON');
    }
    const account = this.tokens.get(spec.token ?? '');
    const answer = { kind: 'TokenReview', apiVersion: 'authentication.k8s.io/v1', metadata: { creationTimestamp: null }, spec };
    if (!account) return reply(201, { ...answer, status: { user: {}, error: '[invalid bearer token, token lookup failed]' } });
    return reply(201, {
      ...answer,
      status: {
        authenticated: true,
        user: {
          username: `system:serviceaccount:${account.namespace}:${account.serviceAccount}`,
          uid: account.uid,
          groups: ['system:serviceaccounts', `system:serviceaccounts:${account.namespace}`, 'system:authenticated'],
        },
        audiences: ['https://kubernetes.default.svc.cluster.local'],
      },
    });
  }
}
