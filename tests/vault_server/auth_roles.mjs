// Role storage shared by the auth methods: roles live in the mount's
// storage under lower-cased names, as a real server keeps them.
import { envelope, noContent, notFound } from './reply.mjs';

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
