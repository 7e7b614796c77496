// TLS certificate auth method: configuration, certificate roles and login by
// the client certificate presented in the TLS handshake.
import { envelope, noContent, notFound, badRequest, ApiError } from './reply.mjs';
import { parseBool, parseList } from './fields.mjs';
import { deleteRole, findRole, roleLister, roleTokenFields, tokenSettings } from './auth_roles.mjs';
import { issueToken, authBlock, leaseTtl } from './tokens.mjs';
import {
  pemCertificates, refusedForRole, chainAllowsClientAuth, validityError, commonName, globMatch, keyIdentifiers, hexColon,
} from './certs.mjs';

export { pemCertificates };

const DEFAULT_CONFIG = { disable_binding: false, enable_identity_alias_metadata: false, ocsp_cache_size: 100, role_cache_size: 200, enable_metadata_on_failures: false };
const CONSTRAINT_LISTS = ['allowed_names', 'allowed_common_names', 'allowed_dns_sans', 'allowed_email_sans', 'allowed_uri_sans', 'allowed_organizational_units', 'required_extensions', 'allowed_metadata_extensions'];

export const LOGIN_ERRORS = {
  noCertificate: 'client certificate must be supplied',
  untrusted: 'invalid certificate or no client certificate supplied',
  constraints: 'no chain matching all constraints could be found for this login certificate',
  keyMismatch: 'public key mismatch of a trusted leaf certificate',
  notVerified: "failed to verify client's certificate: ",
  incompatibleUsage: 'x509: certificate specifies an incompatible key usage',
};

// The configuration always reads: a real server answers its defaults until written.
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
  const lists = Object.fromEntries(CONSTRAINT_LISTS.map((f) => [f, role[f] ?? []]));
  return envelope({
    ...lists,
    certificate: role.certificate,
    display_name: role.display_name,
    ocsp_ca_certificates: '',
    ocsp_enabled: false,
    ocsp_fail_open: false,
    ocsp_query_all_servers: false,
    ocsp_servers_override: [],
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
  const certificate = body.certificate !== undefined ? String(body.certificate) : existing?.certificate ?? '';
  const parsed = pemCertificates(certificate);
  if (parsed.length === 0) throw badRequest('failed to parse certificate');
  if (refusedForRole(parsed[0])) throw badRequest('nonCA certificates should have TLS client authentication set as an extended key usage');
  const role = { ...existing, certificate, display_name: body.display_name !== undefined ? String(body.display_name) : existing?.display_name ?? '' };
  for (const field of CONSTRAINT_LISTS) {
    if (body[field] !== undefined) role[field] = parseList(body[field], field);
    else role[field] ??= [];
  }
  store.roles ??= {};
  store.roles[name] = { ...role, ...tokenSettings(body, existing) };
  vault.save();
  return noContent();
}

// Only "allowed_common_names" is enforced among the role's constraints.
function matchesConstraints(presented, role) {
  const patterns = role.allowed_common_names ?? [];
  return patterns.length === 0 || patterns.some((p) => globMatch(p, commonName(presented)));
}

const sameBytes = (a, b) => a.length === b.length && a.equals(b);
const sameKey = (a, b) => sameBytes(a.publicKey.export({ type: 'spki', format: 'der' }), b.publicKey.export({ type: 'spki', format: 'der' }));

// The role a presented certificate logs in with, checked the way a real server
// does: Go's chain verification against the roles' CA certificates (for
// client auth), then the non-CA roles by serial, authority key and public
// key, then the chains through a CA role that meet its constraints.
// `roles` is [{name, role}] in the order they are tried. Throws ApiError.
export function verifyCertLogin(roles, presented, now = Date.now()) {
  if (!presented) throw new ApiError(400, LOGIN_ERRORS.noCertificate);
  const entries = roles.map(({ name, role }) => ({ name, role, certs: pemCertificates(role.certificate) })).filter((e) => e.certs.length);
  const leaves = entries.filter((e) => !e.certs[0].ca);
  const cas = entries.filter((e) => e.certs[0].ca);
  const pool = cas.flatMap((e) => e.certs);

  const expired = validityError(presented, now);
  if (expired) throw new ApiError(500, LOGIN_ERRORS.notVerified + expired);
  let chains;
  if (pool.some((c) => c.raw.equals(presented.raw))) {
    chains = [[presented]];
  } else {
    chains = pool
      .filter((root) => !validityError(root, now) && presented.checkIssued(root) && presented.verify(root.publicKey))
      .map((root) => [presented, root]);
  }
  if (chains.length) {
    chains = chains.filter(chainAllowsClientAuth);
    if (!chains.length) throw new ApiError(500, LOGIN_ERRORS.notVerified + LOGIN_ERRORS.incompatibleUsage);
  }

  const presentedIds = keyIdentifiers(presented);
  for (const entry of leaves) {
    const leaf = entry.certs[0];
    if (BigInt(`0x${leaf.serialNumber}`) !== BigInt(`0x${presented.serialNumber}`)) continue;
    if (!sameBytes(keyIdentifiers(leaf).authority, presentedIds.authority)) continue;
    if (!sameKey(leaf, presented)) throw new ApiError(400, LOGIN_ERRORS.keyMismatch);
    if (matchesConstraints(presented, entry.role)) return entry;
  }
  if (!chains.length) throw new ApiError(400, LOGIN_ERRORS.untrusted);
  for (const entry of cas) {
    const through = chains.some((chain) => chain.some((c) => entry.certs.some((t) => t.raw.equals(c.raw))));
    if (through && matchesConstraints(presented, entry.role)) return entry;
  }
  throw new ApiError(400, LOGIN_ERRORS.constraints);
}

function login(vault, req, params, mount) {
  const body = req.json();
  const stored = vault.storageFor(mount.path).roles ?? {};
  const names = body.name ? [String(body.name).toLowerCase()] : Object.keys(stored).sort();
  const roles = names.filter((n) => stored[n]).map((name) => ({ name, role: stored[name] }));
  const { name, role } = verifyCertLogin(roles, req.clientCert);
  const x509 = req.clientCert;
  const ids = keyIdentifiers(x509);
  const token = issueToken(vault, {
    policies: role.policies,
    ttl: leaseTtl(vault, mount.path, role.ttl).ttl,
    displayName: role.display_name ? `${mount.entry.type}-${role.display_name}` : mount.entry.type,
    path: `${mount.path}login`,
    origin: `${mount.path}login`,
    meta: {
      authority_key_id: hexColon(ids.authority),
      cert_name: name,
      common_name: commonName(x509),
      serial_number: BigInt(`0x${x509.serialNumber}`).toString(),
      subject_key_id: hexColon(ids.subject),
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
