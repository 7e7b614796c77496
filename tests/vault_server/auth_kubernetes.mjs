// Kubernetes service-account auth method. A real server hands the login JWT to
// the cluster's TokenReview API; here the test harness plays the cluster and
// registers valid tokens through the control API (vault.k8sTokens).
import { randomUUID } from 'node:crypto';
import { envelope, noContent, notFound, badRequest, ApiError } from './reply.mjs';
import { parseBool, parseList } from './fields.mjs';
import { deleteRole, findRole, roleLister, roleTokenFields, tokenSettings } from './auth_roles.mjs';
import { issueToken, authBlock, leaseTtl } from './tokens.mjs';
import { pemCertificates } from './certs.mjs';

function readConfig(vault, req, params, mount) {
  const config = vault.storageFor(mount.path).config;
  if (!config) return notFound();
  const { token_reviewer_jwt: reviewer, ...shown } = config;
  return envelope({ ...shown, token_reviewer_jwt_set: Boolean(reviewer) }, { mount_type: 'kubernetes' });
}

function writeConfig(vault, req, params, mount) {
  const body = req.json();
  if (!body.kubernetes_host) throw badRequest('no host provided');
  const caCert = body.kubernetes_ca_cert === undefined ? '' : String(body.kubernetes_ca_cert);
  if (caCert !== '' && pemCertificates(caCert).length === 0) throw badRequest('The provided CA PEM data contains no valid certificates');
  const store = vault.storageFor(mount.path);
  store.config = {
    kubernetes_host: String(body.kubernetes_host),
    kubernetes_ca_cert: caCert,
    pem_keys: parseList(body.pem_keys, 'pem_keys'),
    issuer: body.issuer ?? '',
    disable_iss_validation: body.disable_iss_validation === undefined ? true : parseBool(body.disable_iss_validation, 'disable_iss_validation'),
    disable_local_ca_jwt: body.disable_local_ca_jwt === undefined ? false : parseBool(body.disable_local_ca_jwt, 'disable_local_ca_jwt'),
    token_reviewer_jwt: body.token_reviewer_jwt ?? '',
  };
  vault.save();
  return noContent();
}

function readRole(vault, req, { name }, mount) {
  const role = findRole(vault, mount, name);
  if (!role) return notFound();
  return envelope({
    alias_name_source: 'serviceaccount_uid',
    audience: role.audience,
    bound_service_account_names: role.bound_service_account_names,
    bound_service_account_namespace_selector: '',
    bound_service_account_namespaces: role.bound_service_account_namespaces,
    ...roleTokenFields(role),
  }, { mount_type: 'kubernetes' });
}

function writeRole(vault, req, { name }, mount) {
  const body = req.json();
  const names = parseList(body.bound_service_account_names, 'bound_service_account_names');
  const namespaces = parseList(body.bound_service_account_namespaces, 'bound_service_account_namespaces');
  if (names.length === 0) throw badRequest('"bound_service_account_names" can not be empty');
  if (namespaces.length === 0) throw badRequest('"bound_service_account_namespaces" can not be empty');
  const store = vault.storageFor(mount.path);
  store.roles ??= {};
  const existing = store.roles[name.toLowerCase()];
  store.roles[name.toLowerCase()] = {
    bound_service_account_names: names,
    bound_service_account_namespaces: namespaces,
    audience: body.audience ?? existing?.audience ?? '',
    ...tokenSettings(body, existing),
  };
  vault.save();
  return noContent();
}

const bound = (allowed, value) => allowed.includes('*') || allowed.includes(value);

function login(vault, req, params, mount) {
  const body = req.json();
  if (!body.role) throw badRequest('missing role');
  if (!body.jwt) throw badRequest('missing jwt');
  const store = vault.storageFor(mount.path);
  const roleName = String(body.role).toLowerCase();
  const role = store.roles?.[roleName];
  if (!role) throw badRequest(`invalid role name "${body.role}"`);
  if (!store.config) throw badRequest('could not load backend configuration');
  const account = vault.k8sTokens.get(body.jwt);
  if (!account) throw new ApiError(403, 'permission denied');
  if (!bound(role.bound_service_account_names, account.serviceAccount)) throw new ApiError(403, 'service account name not authorized');
  if (!bound(role.bound_service_account_namespaces, account.namespace)) throw new ApiError(403, 'namespace not authorized');
  const token = issueToken(vault, {
    policies: role.policies,
    ttl: leaseTtl(vault, mount.path, role.ttl).ttl,
    displayName: `${mount.entry.type}-${account.namespace}-${account.serviceAccount}`,
    path: `${mount.path}login`,
    origin: `${mount.path}login`,
    meta: {
      role: roleName,
      service_account_name: account.serviceAccount,
      service_account_namespace: account.namespace,
      service_account_secret_name: '',
      service_account_uid: account.uid,
    },
  });
  return envelope(null, { auth: authBlock(token), mount_type: 'kubernetes' });
}

export function registerServiceAccountToken(vault, { jwt, namespace = 'default', serviceAccount = 'default' }) {
  if (typeof jwt !== 'string' || jwt === '') throw new TypeError('jwt is required');
  vault.k8sTokens.set(jwt, { namespace, serviceAccount, uid: randomUUID() });
}

export const routes = [
  { pattern: /^config$/, GET: readConfig, PUT: writeConfig },
  { pattern: /^role\/?$/, LIST: roleLister('kubernetes') },
  { pattern: /^role\/(?<name>[^/]+)$/, GET: readRole, PUT: writeRole, DELETE: deleteRole },
  { pattern: /^login$/, PUT: login, unauthenticated: true },
];
