// A standby node of an HA cluster: it answers health itself and sends every
// other client to the active node with a 307, as a real standby does when
// request forwarding is not used.
import { randomUUID } from 'node:crypto';

export function makeStandby(vault, activeAddress) {
  vault.standbyOf = activeAddress.replace(/\/+$/, '');
  vault.standbyClusterId = randomUUID();
  vault.sealed = false;
}

export function redirectToActive(vault, req) {
  const location = `${vault.standbyOf}${req.path}${req.rawQuery ? `?${req.rawQuery}` : ''}`;
  return { status: 307, headers: { location, 'cache-control': 'no-store' }, body: '' };
}
