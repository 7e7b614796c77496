// Dispatch of Vault API requests (/v1/...): standby redirect, seal gate,
// token and policy checks, then the handler of the matching route or mount.
import { errors, noHandler, permissionDenied, sealedError, badRequest, ApiError } from './reply.mjs';
import { lookupToken, allowed } from './tokens.mjs';
import { routes as sealRoutes } from './seal.mjs';
import { routes as tokenRoutes } from './tokens.mjs';
import { routes as mountRoutes, findMount } from './mounts.mjs';
import { routes as certRoutes } from './auth_cert.mjs';
import { routes as kubernetesRoutes } from './auth_kubernetes.mjs';
import { handleKv, kvEntryExists } from './kv.mjs';
import { redirectToActive } from './ha.mjs';
import { routes as wrappingRoutes, wrapIfAsked, parseWrapTtl } from './wrapping.mjs';
import { routes as quotaRoutes, applyQuota } from './quotas.mjs';
import { routes as namespaceRoutes, locate, namespaceView } from './namespaces.mjs';

const SYSTEM_ROUTES = [...sealRoutes, ...tokenRoutes, ...mountRoutes, ...wrappingRoutes, ...quotaRoutes, ...namespaceRoutes];
const AUTH_METHODS = { cert: certRoutes, kubernetes: kubernetesRoutes };
const CAPABILITY = { GET: 'read', HEAD: 'read', LIST: 'list', DELETE: 'delete', PATCH: 'patch' };

// POST and PUT are the same operation to a real server; GET ?list=true is LIST.
function operationOf(method, query) {
  if (method === 'LIST' || (method === 'GET' && query.list === 'true')) return 'LIST';
  if (method === 'POST') return 'PUT';
  return method;
}

function matchRoute(table, path) {
  for (const route of table) {
    const m = route.pattern.exec(path);
    if (m) return { route, params: { ...m.groups } };
  }
  return null;
}

// The route serving `rel`, with a handler call ready to run, or null.
function resolve(vault, rel) {
  const fixed = matchRoute(SYSTEM_ROUTES, rel);
  if (fixed) return { ...fixed, exists: () => true, call: (req, fn) => fn(vault, req, fixed.params) };
  const mount = findMount(vault, rel);
  if (!mount) return null;
  const rest = rel.slice(mount.path.length - 1).replace(/^\//, '');
  if (mount.kind === 'auth') {
    const found = matchRoute(AUTH_METHODS[mount.entry.type] ?? [], rest);
    if (!found) return null;
    return { ...found, exists: () => true, call: (req, fn) => fn(vault, req, found.params, mount) };
  }
  if (mount.entry.type !== 'kv') return null;
  return {
    route: { GET: true, PUT: true, LIST: true, DELETE: true },
    params: {},
    exists: () => kvEntryExists(vault, mount, rest),
    call: (req) => handleKv(vault, req, mount, rest),
  };
}

function jsonBody(text) {
  if (text.trim() === '') return {};
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    throw badRequest(`failed to parse JSON input: ${e.message}`);
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw badRequest('failed to parse JSON input: not an object');
  return value;
}

// Endpoints of the server as a whole. Named with X-Vault-Namespace, the
// seal's own are "unavailable in namespaces"; named by a path prefix, they
// and the other root-only ones are "only available in root namespace".
function namespaceRefusal(route, where) {
  if (!route?.rootOnly || (!where.byHeader && !where.byPrefix)) return null;
  if (route.rootOnly === 'seal' && !where.byPrefix) return errors(400, 'operation unavailable in namespaces');
  return errors(400, 'operation only available in root namespace');
}

// Whether `token` may use `capability` on `rel` in namespace `namespace`.
// A token of a namespace works there and in the namespaces inside it, under
// the policies of its own namespace; a root token anywhere below its own.
function authorized(vault, token, namespace, rel, capability) {
  if (!token) return false;
  const home = token.namespace ?? '';
  if (!namespace.startsWith(home)) return false;
  return allowed(namespaceView(vault, home), token, `${namespace.slice(home.length)}${rel}`, capability);
}

// The token endpoints any valid token may call about itself, wherever it was made.
const SELF_SERVICE = new Set(['auth/token/lookup-self', 'auth/token/revoke-self']);

// req: {method, path, query, rawQuery, headers, body, clientCert}
export function handleApi(vault, req) {
  if (!req.path.startsWith('/v1/')) return errors(404);
  let rel;
  try {
    rel = decodeURIComponent(req.path.slice(4)).replace(/\/{2,}/g, '/').replace(/\/$/, '');
  } catch {
    return errors(400, 'invalid URL escape');
  }
  const where = locate(vault, req.headers['x-vault-namespace'], rel);
  // Quotas come before everything else, the seal and the token included.
  const quota = applyQuota(vault, `${where.namespace}${where.rel}`);
  if (quota.refusal) return quota.refusal;
  const answer = dispatch(vault, req, where);
  return Object.keys(quota.headers).length ? { ...answer, headers: { ...answer.headers, ...quota.headers } } : answer;
}

function dispatch(root, req, where) {
  const { rel, namespace } = where;
  const fixed = matchRoute(SYSTEM_ROUTES, rel)?.route;
  const refusal = namespaceRefusal(fixed, where);
  if (refusal) return refusal;
  // Seal status and the leader are the server's whatever namespace is named.
  const inNamespace = namespace !== '' && !fixed?.anyNamespace;
  if (inNamespace && where.missing && !root.sealed) return errors(404, 'namespace not found');
  const vault = inNamespace && !where.missing ? namespaceView(root, namespace) : root;
  const operation = operationOf(req.method, req.query);
  const target = resolve(vault, rel);
  if (vault.standbyOf !== null && !target?.route.onStandby) return redirectToActive(vault, req);
  const request = { ...req, rel, operation, json: () => jsonBody(req.body), token: null, wrapTtl: 0 };
  try {
    // Every request but the few raw ones (health, seal status, init, unseal)
    // has its wrap TTL read first, before the seal state and the token.
    if (!target?.route.raw) request.wrapTtl = parseWrapTtl(req.headers['x-vault-wrap-ttl']);
  } catch (e) {
    if (e instanceof ApiError) return e.response;
    throw e;
  }
  if (vault.sealed && !target?.route.whileSealed) return sealedError();
  // OpenBao's default listener has no unauthenticated generate-root at all.
  if (target?.route.generateRoot && vault.settings.generateRoot === 'disabled') return errors(405, 'unsupported operation');
  const unauthenticated = target?.route.unauthenticated && !(target.route.generateRoot && vault.settings.generateRoot === 'authenticated');

  try {
    if (!unauthenticated) {
      request.token = lookupToken(vault, req.headers['x-vault-token']);
      const capability = CAPABILITY[operation] ?? (target?.exists() ? 'update' : 'create');
      const may = (cap) => authorized(root, request.token, inNamespace ? namespace : '', rel, cap) || (request.token && SELF_SERVICE.has(rel));
      if (!may(capability)) return permissionDenied(request.token);
      if (target?.route.sudo && !may('sudo')) return permissionDenied(request.token);
    }
    if (!target) return noHandler(rel);
    const handler = target.route[operation] ?? (operation === 'HEAD' ? target.route.GET : undefined);
    if (!handler) return errors(405, 'unsupported operation');
    return wrapIfAsked(vault, request, target.call(request, handler) ?? noHandler(rel));
  } catch (e) {
    if (e instanceof ApiError) return e.response;
    throw e;
  }
}
