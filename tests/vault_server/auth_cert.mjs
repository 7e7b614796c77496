// TLS certificate auth method: configuration, certificate roles and login by
// the client certificate presented in the TLS handshake.
import { X509Certificate } from 'node:crypto';
import { envelope, noContent, notFound, badRequest, ApiError } from './reply.mjs';
import { parseBool, parseList, parseDuration } from './fields.mjs';
import { deleteRole, findRole, roleLister } from './auth_roles.mjs';
import { issueToken, authBlock, roleTokenFields, DEFAULT_TOKEN_TTL } from './tokens.mjs';

const DEFAULT_CONFIG = { disable_binding: false, enable_identity_alias_metadata: false, ocsp_cache_size: 100, role_cache_size: 200, enable_metadata_on_failures: false };
const LOGIN_FAILED = 'invalid certificate or no client certificate supplied';

export function pemCertificates(text) {
  const blocks = text.match(/-----BEGIN CERTIFICATE-----[\s\S]+?-----END CERTIFICATE-----/g) ?? [];
  return blocks.map((b) => new X509Certificate(b));
}

function readConfig(vault, req, params, mount) {
  const store = vault.storageFor(mount.path);
  return envelope({ ...DEFAULT_CONFIG, ...store.config }, { mount_type: 'cert' });
}

function writeConfig(vault, req, params, mount) {
  const body = req.json();
  const store = vault.storageFor(mount.path);
  const config = { ...DEFAULT_CONFIG, ...store.config };
  for (const field of ['disable_binding', 'enable_identity_alias_metadata', 'enable_metadata_on_failures']) {
    if (body[field] !== undefined) config[field] = parseBool(body[field], field);
  }
  for (const field of ['ocsp_cache_size', 'role_cache_size']) {
    if (body[field] !== undefined) config[field] = Number(body[field]);
  }
  store.config = config;
  vault.save();
  return noContent();
}

function roleAnswer(role) {
  return envelope({
    allowed_common_names: [],
    allowed_dns_sans: [],
    allowed_email_sans: [],
    allowed_metadata_extensions: [],
    allowed_organizational_units: [],
    allowed_uri_sans: [],
    certificate: role.certificate,
    display_name: role.display_name,
    policies: role.policies,
    required_extensions: [],
    ...roleTokenFields(role),
  }, { mount_type: 'cert' });
}

function readRole(vault, req, { name }, mount) {
  const role = findRole(vault, mount, name);
  return role ? roleAnswer(role) : notFound();
}

function writeRole(vault, req, { name }, mount) {
  const body = req.json();
  name = name.toLowerCase();
  const store = vault.storageFor(mount.path);
  const existing = store.roles?.[name];
  const certificate = body.certificate ?? existing?.certificate;
  if (!certificate) throw badRequest('must specify certificate');
  let parsed;
  try {
    parsed = pemCertificates(certificate);
  } catch (e) {
    throw badRequest(`failed to parse certificate: ${e.message}`);
  }
  if (parsed.length === 0) throw badRequest('failed to parse certificate');
  const policies = body.token_policies ?? body.policies;
  store.roles ??= {};
  store.roles[name] = {
    certificate,
    display_name: body.display_name ?? existing?.display_name ?? name,
    policies: policies !== undefined ? parseList(policies, 'policies') : existing?.policies ?? [],
    ttl: body.token_ttl !== undefined || body.ttl !== undefined ? parseDuration(body.token_ttl ?? body.ttl, 'ttl') : existing?.ttl ?? 0,
  };
  vault.save();
  return noContent();
}

function withinValidity(cert, now = Date.now()) {
  return Date.parse(cert.validFrom) <= now && now <= Date.parse(cert.validTo);
}

// A role trusts the presented certificate when one of its certificates is that
// very (non-CA) certificate, or is a CA that issued and signed it.
export function roleTrusts(roleCertificates, presented) {
  if (!withinValidity(presented)) return false;
  return roleCertificates.some((trusted) => {
    if (!trusted.ca) return trusted.raw.equals(presented.raw);
    return withinValidity(trusted) && presented.checkIssued(trusted) && presented.verify(trusted.publicKey);
  });
}

function login(vault, req, params, mount) {
  const body = req.json();
  const presented = req.clientCert;
  if (!presented) throw new ApiError(400, LOGIN_FAILED);
  const roles = vault.storageFor(mount.path).roles ?? {};
  const names = body.name ? [String(body.name).toLowerCase()] : Object.keys(roles).sort();
  const name = names.find((n) => roles[n] && roleTrusts(pemCertificates(roles[n].certificate), presented));
  if (!name) throw new ApiError(400, LOGIN_FAILED);
  const role = roles[name];
  const x509 = presented;
  const token = issueToken(vault, {
    policies: role.policies,
    ttl: role.ttl || DEFAULT_TOKEN_TTL,
    displayName: `${mount.entry.type}-${role.display_name}`,
    path: `${mount.path}login`,
    meta: {
      authority_key_id: '',
      cert_name: name,
      common_name: /CN=([^\n]*)/.exec(x509.subject)?.[1] ?? '',
      serial_number: BigInt(`0x${x509.serialNumber}`).toString(),
      subject_key_id: '',
    },
  });
  return envelope(null, { auth: authBlock(token), mount_type: 'cert' });
}

export const routes = [
  { pattern: /^config$/, GET: readConfig, PUT: writeConfig },
  { pattern: /^certs\/?$/, LIST: roleLister('cert') },
  { pattern: /^certs\/(?<name>[^/]+)$/, GET: readRole, PUT: writeRole, DELETE: deleteRole },
  { pattern: /^login$/, PUT: login, unauthenticated: true },
];
