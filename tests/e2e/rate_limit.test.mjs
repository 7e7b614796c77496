// Rate-limit quotas (429 with Retry-After) while a run sets the server up
// with a root token it regenerates, lifted before the next run:
//   - a global quota of 3 requests a second is waited out, request by
//     request, and the run completes;
//   - a quota of one request a minute on the token store lets the run learn
//     its root token's accessor but neither trade nor revoke the token: the
//     run fails naming the accessor, and the next run, with nothing to set
//     up, regenerates a root token to revoke it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { E2E, findLine } from './harness.mjs';
import { initAndUnseal, request } from '../vault_server/test_helpers.mjs';

const EXEMPT = ['sys/generate-root/attempt', 'sys/generate-root/update', 'sys/health', 'sys/seal-status', 'sys/unseal'];

const cases = [
  { name: 'global, 3 a second', quota: { rate: 3, interval: '1s' }, completes: true },
  { name: 'the token store, 1 a minute', quota: { rate: 1, interval: '1m', path: 'auth/token/' }, completes: false },
];

for (const { name, quota, completes } of cases) {
  test(`a rate-limit quota (${name}) during a setup run, lifted before the next: no root token of the runs stays valid`, async (t) => {
    const env = await E2E.create(t);
    const { keys, rootToken } = await initAndUnseal(env.server);
    env.watchSecrets(keys, rootToken);
    const unseal = ['-u', keys.slice(0, 3).join(' ')];
    const read = ['-c', JSON.stringify({ path: 'app/config' })];
    const first = await env.run([...unseal, '-c', JSON.stringify({ path: 'app/config', data: { k: 'v' } })]);
    assert.equal(first.status, 0, first.stderr);

    const asRoot = (method, p, body) => request(env.server, method, p, { token: rootToken, body });
    // The application's policy gone: its secret is refused, and the next run sets the server up.
    assert.equal((await asRoot('DELETE', '/v1/sys/policy/quorvel-policy')).status, 204);
    assert.equal((await asRoot('PUT', '/v1/sys/quotas/config', { enable_rate_limit_response_headers: true, rate_limit_exempt_paths: EXEMPT })).status, 204);
    assert.equal((await asRoot('PUT', '/v1/sys/quotas/rate-limit/limit', quota)).status, 204);
    env.clearJournal();

    const limited = await env.run([...unseal, ...read], { rootTokensLeft: true });
    const answers = env.journal().map((e) => e.status);
    assert.ok(answers.includes(429), 'the quota answered some requests 429');
    assert.ok(findLine(limited, 'Successfully regenerated root token'), limited.stderr);
    if (completes) {
      assert.equal(limited.status, 0, limited.stderr);
      assert.deepEqual(limited.rootTokensLeft, []);
      // Each refused request was asked again, and went through.
      const refused = env.journal().filter((e) => e.status === 429);
      for (const entry of refused) {
        const later = env.journal().slice(env.journal().indexOf(entry) + 1).find((e) => e.method === entry.method && e.path === entry.path);
        assert.ok(later, `${entry.method} ${entry.path} asked again`);
      }
    } else {
      assert.equal(limited.status, 1, limited.stderr);
      assert.equal(limited.rootTokensLeft.length, 1);
      const accessor = env.validToken(limited.rootTokensLeft[0]).accessor;
      assert.equal(limited.lines.at(-1), `A root token this run obtained is still valid (accessor ${accessor}): the next run that can revokes it, or revoke it by hand with its accessor`);
    }

    // Lifted; the request that lifts it may itself be over the quota.
    for (let tries = 0; ; tries++) {
      const lifted = await asRoot('DELETE', '/v1/sys/quotas/rate-limit/limit');
      if (lifted.status === 204) break;
      assert.ok(lifted.status === 429 && tries < 10, lifted.text);
      await new Promise((r) => setTimeout(r, 1000));
    }
    const next = await env.run([...unseal, ...read]);
    assert.equal(next.status, 0, next.stderr);
    assert.equal(Boolean(findLine(next, 'Revoked the root token an earlier run left valid (accessor ')), !completes, next.stderr);
    assert.deepEqual(env.validRootTokens().filter((id) => id !== rootToken), []);
  });
}
