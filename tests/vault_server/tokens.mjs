// Tokens and ACL policies: issuing, lookup, the sys/policy endpoints and the
// token store's self-service endpoints.
import { randomInt, randomUUID } from 'node:crypto';
import { envelope, json, noContent, notFound, badRequest, ApiError } from './reply.mjs';
import { parseDuration, parseList } from './fields.mjs';
import { parsePolicy, capabilitiesOf, DEFAULT_POLICY } from './policy.mjs';

const BASE62 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';

export function base62(length) {
  let out = '';
  for (let i = 0; i < length; i++) out += BASE62[randomInt(BASE62.length)];
  return out;
}

export function newTokenId() {
  return `hvs.${base62(24)}`;
}

// The system's default lease for tokens whose role sets no TTL (32 days).
export const DEFAULT_TOKEN_TTL = 2764800;

// A duration as a real server writes it in messages: "2m", "1h1s", "768h".
export function humanDuration(seconds) {
  if (seconds === 0) return '0s';
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  return `${h ? `${h}h` : ''}${m ? `${m}m` : ''}${s ? `${s}s` : ''}`;
}

// The longest lease a token of the auth mount at `mountPath` ("auth/token/",
// "auth/cert/") may have: the mount's tuned max_lease_ttl, or the system's.
export function maxLeaseTtl(vault, mountPath) {
  const entry = vault.store.authMounts[mountPath.replace(/^auth\//, '')];
  return entry?.config.max_lease_ttl || vault.settings.maxLeaseTtl;
}

// The lease of a new token: the requested TTL (seconds, 0 for the mount's
// default) capped at the maximum, and the warning a real server adds when it
// caps a TTL that was asked for.
export function leaseTtl(vault, mountPath, requested) {
  const max = maxLeaseTtl(vault, mountPath);
  const entry = vault.store.authMounts[mountPath.replace(/^auth\//, '')];
  if (!requested) return { ttl: Math.min(entry?.config.default_lease_ttl || DEFAULT_TOKEN_TTL, max), warning: null };
  if (requested <= max) return { ttl: requested, warning: null };
  return { ttl: max, warning: `TTL of "${humanDuration(requested)}" exceeded the effective max_ttl of "${humanDuration(max)}"; TTL value is capped accordingly` };
}

// Creates and persists a token. ttl in seconds, 0 = no expiry (root tokens);
// `origin` names the request that made it ("sys/init", "auth/cert/login" ...).
// A token made inside a namespace belongs to it: its id and accessor end in
// the namespace's id, as on a real server.
export function issueToken(vault, { policies, root = false, ttl = 0, displayName = 'token', path = 'auth/token/root', origin = path, meta = null, id = newTokenId() }) {
  const suffix = vault.namespace ? `.${vault.namespaceId}` : '';
  id += suffix;
  // Tokens are counted in the root's storage, namespaces' too: the control
  // API lists them in the order they were made.
  const rootStore = (vault.root ?? vault).store;
  rootStore.tokensIssued = (rootStore.tokensIssued ?? 0) + 1;
  const token = {
    serial: rootStore.tokensIssued,
    id,
    accessor: `${base62(24)}${suffix}`,
    namespace: vault.namespace ?? '',
    policies: root ? ['root'] : [...new Set(['default', ...policies])].sort(),
    root,
    ttl,
    displayName,
    path,
    origin,
    meta,
    // Only a login's token has an identity entity; the token store's have none.
    entityId: root || path.startsWith('auth/token/') ? '' : randomUUID(),
    issued: Math.floor(Date.now() / 1000),
  };
  vault.store.tokens[id] = token;
  vault.save();
  return token;
}

export function lookupToken(vault, id) {
  const token = id ? vault.store.tokens[id] : undefined;
  if (!token) return null;
  if (token.ttl > 0 && token.issued + token.ttl <= Date.now() / 1000) return null;
  return token;
}

// Ends a token for every request. A real server forgets it; this one keeps
// its record apart, for the control API alone (issuedTokens): a test can
// still tell which token made a request after the client revoked it.
// `how` says what ended it ("revoke-self", "revoke-accessor", "namespace
// deleted").
export function revokeToken(vault, token, how) {
  // A namespace's view shares the root's token tables, not its own members.
  const store = (vault.root ?? vault).store;
  delete store.tokens[token.id];
  store.revokedTokens ??= {};
  store.revokedTokens[token.id] = { ...token, revoked: { at: Math.floor(Date.now() / 1000), how } };
  vault.save();
}

function tokenSummary(t) {
  return {
    id: t.id,
    accessor: t.accessor,
    kind: t.root ? 'root' : 'login',
    policies: t.policies,
    origin: t.origin ?? t.path,
    namespace: t.namespace ?? '',
    displayName: t.displayName,
    issued: t.issued,
    expires: t.ttl ? t.issued + t.ttl : null,
  };
}

// The tokens a request could use now, for the control API: root tokens and
// the tokens of logins, with their policies and where they came from.
export function validTokens(vault) {
  return Object.values(vault.store.tokens).filter((t) => lookupToken(vault, t.id)).map(tokenSummary);
}

// Every token the server handed out, valid, expired or revoked, in the
// order they were issued: validTokens' fields, `revoked` (true once a
// revocation ended it) and `revokedBy` (how, or null).
export function issuedTokens(vault) {
  const store = (vault.root ?? vault).store;
  return [...Object.values(store.tokens), ...Object.values(store.revokedTokens ?? {})]
    .sort((a, b) => (a.serial ?? 0) - (b.serial ?? 0))
    .map((t) => ({ ...tokenSummary(t), revoked: Boolean(t.revoked), revokedBy: t.revoked?.how ?? null }));
}

function policyText(vault, name) {
  if (name === 'default') return vault.store.policies.default ?? DEFAULT_POLICY;
  return vault.store.policies[name];
}

export function allowed(vault, token, path, capability) {
  if (!token) return false;
  if (token.root) return true;
  const texts = token.policies.map((p) => policyText(vault, p)).filter((t) => t !== undefined);
  return capabilitiesOf(texts, path).has(capability);
}

// Whether `token` has some right on `mountPath` or below it, as a real
// server decides it for sys/internal/ui/mounts: a capability other than
// deny on the mount path itself, or a rule for a path inside the mount.
export function hasMountAccess(vault, token, mountPath) {
  if (!token) return false;
  if (token.root) return true;
  const texts = token.policies.map((p) => policyText(vault, p)).filter((t) => t !== undefined);
  if (capabilitiesOf(texts, mountPath).size) return true;
  return texts.some((text) => parsePolicy(text).some((rule) =>
    rule.path.replace(/\*$/, '').startsWith(mountPath) && rule.capabilities.length && !rule.capabilities.includes('deny')));
}

// The "auth" block of a login answer.
export function authBlock(token) {
  return {
    client_token: token.id,
    accessor: token.accessor,
    policies: token.policies,
    token_policies: token.policies,
    metadata: token.meta,
    lease_duration: token.ttl,
    renewable: true,
    entity_id: token.entityId,
    token_type: 'service',
    orphan: true,
    mfa_requirement: null,
    num_uses: 0,
  };
}

function policyNames(vault) {
  return [...new Set(['default', ...Object.keys(vault.store.policies), 'root'])].sort();
}

function readPolicy(vault, req, { name }) {
  name = name.toLowerCase();
  const rules = name === 'root' ? '' : policyText(vault, name);
  if (rules === undefined) return notFound();
  // A real server answers this legacy endpoint with the fields at top level too.
  const res = envelope({ name, rules }, { mount_type: 'system' });
  const body = JSON.parse(res.body);
  return json(200, { name, rules, ...body });
}

// The newer endpoint names the text "policy" and has no top-level copy.
function readAclPolicy(vault, req, params) {
  const res = readPolicy(vault, req, params);
  if (res.status !== 200) return res;
  const { name, rules } = JSON.parse(res.body);
  return envelope({ name, policy: rules }, { mount_type: 'system' });
}

function writePolicy(vault, req, { name }) {
  name = name.toLowerCase();
  if (name === 'root') throw badRequest('cannot update "root" policy');
  const body = req.json();
  const text = body.policy ?? body.rules;
  if (typeof text !== 'string' || text.trim() === '') throw badRequest("'policy' parameter not supplied or empty");
  try {
    parsePolicy(text);
  } catch (e) {
    throw badRequest(`failed to parse policy: ${e.message}`);
  }
  vault.store.policies[name] = text;
  vault.save();
  return noContent();
}

function deletePolicy(vault, req, { name }) {
  name = name.toLowerCase();
  if (name === 'root' || name === 'default') throw badRequest(`cannot delete "${name}" policy`);
  delete vault.store.policies[name];
  vault.save();
  return noContent();
}

function listPolicies(vault) {
  const names = policyNames(vault);
  const body = JSON.parse(envelope({ keys: names, policies: names }, { mount_type: 'system' }).body);
  return json(200, { keys: names, policies: names, ...body });
}

// A token's record as lookup-self and lookup-accessor answer it. The root
// tokens of sys/init and sys/generate-root show neither "renewable" nor
// "issue_time" on a real server.
function tokenRecord(t, { withId }) {
  const fromRootGeneration = t.path === 'auth/token/root';
  return {
    accessor: t.accessor,
    creation_time: t.issued,
    creation_ttl: t.ttl,
    display_name: t.displayName,
    entity_id: t.entityId,
    expire_time: t.ttl ? new Date((t.issued + t.ttl) * 1000).toISOString() : null,
    explicit_max_ttl: 0,
    id: withId ? t.id : '',
    ...(fromRootGeneration ? {} : { issue_time: new Date(t.issued * 1000).toISOString() }),
    meta: t.meta,
    ...(t.namespace ? { namespace_path: t.namespace } : {}),
    num_uses: 0,
    orphan: true,
    path: t.path,
    policies: t.policies,
    ...(fromRootGeneration ? {} : { renewable: t.ttl > 0 }),
    // Whole seconds left, rounded down as a real server does (ttl - 1 right after issue).
    ttl: t.ttl ? Math.max(0, Math.floor(t.issued + t.ttl - Date.now() / 1000)) : 0,
    type: 'service',
  };
}

function lookupSelf(vault, req) {
  return envelope(tokenRecord(req.token, { withId: true }), { mount_type: 'token' });
}

function byAccessor(vault, accessor) {
  return Object.values(vault.store.tokens).find((t) => t.accessor === accessor && lookupToken(vault, t.id));
}

// The accessor of a lookup-accessor or revoke-accessor body; the token
// store words its refusals as the multi-error list of its own handlers.
function accessorOf(req) {
  const { accessor } = req.json();
  if (accessor === undefined || accessor === '') throw new ApiError(400, '1 error occurred:\n\t* missing accessor\n\n');
  return String(accessor);
}

// The record of the token behind an accessor, without the token itself.
function lookupAccessor(vault, req) {
  const token = byAccessor(vault, accessorOf(req));
  if (!token) throw new ApiError(400, '1 error occurred:\n\t* invalid accessor\n\n');
  return envelope(tokenRecord(token, { withId: false }), { mount_type: 'token' });
}

// Ends the token behind an accessor. An unknown accessor is no error, only a warning.
function revokeAccessor(vault, req) {
  const token = byAccessor(vault, accessorOf(req));
  if (!token) return envelope(null, { warnings: ['No token found with this accessor'], mount_type: 'token' });
  revokeToken(vault, token, 'revoke-accessor');
  return noContent();
}

// Revokes the calling token, root tokens included; the default policy lets
// every token call it.
function revokeSelf(vault, req) {
  revokeToken(vault, req.token, 'revoke-self');
  return noContent();
}

// auth/token/create-orphan, and auth/token/create with no_parent: a token
// with the given policies and TTL. Only a root token may hand out the root
// policy; any other caller only policies it holds itself.
function createToken(vault, req, { orphanPath }) {
  const body = req.json() ?? {};
  const caller = req.token;
  if (!orphanPath && body.no_parent !== true && !caller.root) throw badRequest('root or sudo privileges required to create orphan token');
  const requested = parseList(body.policies ?? [], 'policies');
  const policies = requested.length ? requested : caller.policies;
  if (policies.includes('root') && !caller.root) throw badRequest('root tokens may not be created without parent token being root');
  if (!caller.root && !policies.every((p) => p === 'default' || caller.policies.includes(p))) {
    throw badRequest('child policies must be subset of parent');
  }
  const root = policies.includes('root');
  // A root-policy token asked for without a TTL never expires; any other
  // TTL is capped at the token store's maximum lease.
  const askedTtl = parseDuration(body.ttl, 'ttl');
  const { ttl, warning } = root && !askedTtl ? { ttl: 0, warning: null } : leaseTtl(vault, 'auth/token/', askedTtl);
  const token = issueToken(vault, {
    policies: root ? [] : policies.filter((p) => p !== 'default' || body.no_default_policy !== true),
    root,
    ttl,
    displayName: `token${body.display_name ? `-${body.display_name}` : ''}`,
    path: orphanPath ? 'auth/token/create-orphan' : 'auth/token/create',
  });
  return envelope(null, { auth: { ...authBlock(token), renewable: ttl > 0 }, warnings: warning ? [warning] : null });
}

export const routes = [
  { pattern: /^sys\/policy$/, GET: listPolicies },
  { pattern: /^sys\/policy\/(?<name>.+)$/, GET: readPolicy, PUT: writePolicy, DELETE: deletePolicy },
  { pattern: /^sys\/policies\/acl\/(?<name>.+)$/, GET: readAclPolicy, PUT: writePolicy, DELETE: deletePolicy },
  { pattern: /^auth\/token\/lookup-self$/, GET: lookupSelf },
  { pattern: /^auth\/token\/revoke-self$/, PUT: revokeSelf },
  { pattern: /^auth\/token\/lookup-accessor$/, PUT: lookupAccessor },
  { pattern: /^auth\/token\/revoke-accessor$/, PUT: revokeAccessor },
  { pattern: /^auth\/token\/create-orphan$/, PUT: (v, r) => createToken(v, r, { orphanPath: true }) },
  { pattern: /^auth\/token\/create$/, PUT: (v, r) => createToken(v, r, { orphanPath: false }) },
];
