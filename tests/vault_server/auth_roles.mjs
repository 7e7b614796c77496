// Role storage shared by the auth methods: roles live in the mount's
// storage under lower-cased names, as a real server keeps them.
import { envelope, noContent, notFound } from './reply.mjs';
import { parseList, parseDuration } from './fields.mjs';

export function findRole(vault, mount, name) {
  return vault.storageFor(mount.path).roles?.[name.toLowerCase()];
}

export function deleteRole(vault, req, { name }, mount) {
  delete vault.storageFor(mount.path).roles?.[name.toLowerCase()];
  vault.save();
  return noContent();
}

// The LIST handler of a method's roles; no roles at all is a 404.
export function roleLister(mountType) {
  return (vault, req, params, mount) => {
    const names = Object.keys(vault.storageFor(mount.path).roles ?? {}).sort();
    return names.length ? envelope({ keys: names }, { mount_type: mountType }) : notFound();
  };
}

// The token settings of a role write, over those of the existing role. The
// newer "token_policies"/"token_ttl" win over the deprecated "policies"/"ttl";
// a real server shows the deprecated names on reads only while the role was
// last given them.
export function tokenSettings(body, existing) {
  const pick = (oldName, newName, parse, value, legacy) => {
    if (body[newName] !== undefined) return [parse(body[newName], newName), false];
    if (body[oldName] !== undefined) return [parse(body[oldName], oldName), true];
    return [value, legacy];
  };
  const [policies, legacyPolicies] = pick('policies', 'token_policies', parseList, existing?.policies ?? [], existing?.legacyPolicies ?? false);
  const [ttl, legacyTtl] = pick('ttl', 'token_ttl', parseDuration, existing?.ttl ?? 0, existing?.legacyTtl ?? false);
  return { policies, legacyPolicies, ttl, legacyTtl };
}

// The token fields every auth method's role read answers with; durations in seconds.
export function roleTokenFields(role) {
  return {
    token_bound_cidrs: [],
    token_explicit_max_ttl: 0,
    token_max_ttl: 0,
    token_no_default_policy: false,
    token_num_uses: 0,
    token_period: 0,
    token_policies: role.policies,
    token_ttl: role.ttl,
    token_type: 'default',
    ...(role.legacyPolicies && role.policies.length ? { policies: role.policies } : {}),
    ...(role.legacyTtl && role.ttl > 0 ? { ttl: role.ttl } : {}),
  };
}
