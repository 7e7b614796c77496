// Rate-limit quotas on the real server (OpenBao answers 429, with a
// Retry-After when sys/quotas/config asks for the headers): one while a run
// sets the server up with a root token it regenerated, then lifted, after
// which no root token without a time limit that either run made is still
// valid; and one on sys/health itself, which a run must never read as the
// server's health.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RealE2E, findLine, lastMessage, logMessages, requireBao } from './harness.mjs';

// What OpenBao leaves unlimited by default, and the two token-store reads
// the harness's own check of root tokens makes (a write of the
// configuration replaces the whole list).
const EXEMPT = [
  'sys/generate-recovery-token/attempt', 'sys/generate-recovery-token/update', 'sys/generate-root/attempt',
  'sys/generate-root/update', 'sys/health', 'sys/seal-status', 'sys/unseal',
  'auth/token/accessors', 'auth/token/lookup-accessor',
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The accessors of valid root-policy tokens that never expire and are not the test's own.
async function lastingRootTokens(env) {
  const token = await env.rootToken();
  const list = await env.api('GET', 'auth/token/accessors?list=true', { token });
  assert.equal(list.status, 200, list.text);
  const lasting = [];
  for (const accessor of list.json.data.keys) {
    if (env.ownTokens.some((own) => own.accessor === accessor)) continue;
    const looked = await env.api('POST', 'auth/token/lookup-accessor', { token, body: { accessor } });
    if (looked.status === 200 && looked.json.data.policies?.includes('root') && looked.json.data.ttl === 0) lasting.push(accessor);
  }
  return lasting;
}

// Each case puts its quota in place, makes the next run a setup run with a
// root token it regenerates, and lifts the quota after that run:
//   - a global one of 3 requests a second, which the run waits out as the
//     server's Retry-After says: it completes;
//   - one of a request a minute on the token store, too long to wait for:
//     the run learns the root token's accessor with its one request, but
//     can neither trade nor revoke the token, which stays valid past the
//     run; the run fails naming the accessor, and the next one, which has
//     nothing to set up, must revoke it.
const cases = [
  { name: 'global, 3 a second', quota: { rate: 3, interval: '1s' }, completes: true },
  { name: 'the token store, 1 a minute', quota: { rate: 1, interval: '1m', path: 'auth/token/' }, completes: false },
];

for (const { name, quota, completes } of cases) {
  test(`a rate-limit quota (${name}) during a setup run, lifted before the next: no root token without a time limit is left valid`, async (t) => {
    if (!requireBao(t)) return;
    const env = await RealE2E.create(t);
    const first = await env.run(['-c', JSON.stringify({ path: 'app/config', data: { k: 'rate-secret-1' } })]);
    assert.equal(first.status, 0, first.stderr);
    const root = await env.rootToken();

    // The application's policy gone: the next run must regenerate a root token and set the server up.
    assert.equal((await env.api('DELETE', 'sys/policy/quorvel-policy', { token: root })).status, 204);
    const config = await env.api('PUT', 'sys/quotas/config', {
      token: root, body: { enable_rate_limit_response_headers: true, rate_limit_exempt_paths: EXEMPT },
    });
    assert.equal(config.status, 204, config.text);
    const set = await env.api('PUT', 'sys/quotas/rate-limit/limit', { token: root, body: quota });
    assert.equal(set.status, 204, set.text);
    if (completes) {
      // The quota is in force: a burst past it is answered 429 with a Retry-After.
      let limited;
      for (let i = 0; i < 6 && !limited; i++) {
        const answer = await env.api('GET', 'sys/mounts', { token: root });
        if (answer.status === 429) limited = answer;
      }
      assert.ok(limited, 'the quota answers 429');
      assert.notEqual(limited.headers['retry-after'], undefined);
      await sleep(1100);
    }

    const limitedRun = await env.run(['-c', JSON.stringify({ path: 'app/config' })], { rootTokensLeft: true, timeoutMs: 180000 });
    assert.ok(findLine(limitedRun, 'Successfully regenerated root token'), limitedRun.stderr);
    if (completes) {
      assert.equal(limitedRun.status, 0, limitedRun.stderr);
      assert.deepEqual(limitedRun.rootTokensLeft, []);
    } else {
      assert.equal(limitedRun.status, 1, limitedRun.stderr);
      assert.equal(limitedRun.rootTokensLeft.length, 1, limitedRun.stderr);
      assert.match(limitedRun.stderr, new RegExp(`A root token this run obtained is still valid \\(accessor ${limitedRun.rootTokensLeft[0]}\\)`));
      assert.match(limitedRun.stderr, /Failed to exchange the root token for one that expires by itself, working on with it: [^]*Code: 429\. Errors:\s+\* request path "auth\/token\/create-orphan": rate limit quota exceeded/);
    }

    // Lifted; the request that lifts it may itself be over the quota.
    for (let tries = 0; ; tries++) {
      const lifted = await env.api('DELETE', 'sys/quotas/rate-limit/limit', { token: root });
      if (lifted.status === 204) break;
      assert.ok(lifted.status === 429 && tries < 10, lifted.text);
      await sleep(1000);
    }

    const next = await env.run(['-c', JSON.stringify({ path: 'app/config' })]);
    assert.equal(next.status, 0, next.stderr);
    assert.ok(findLine(next, 'Secrets at path secret/data/webapp/app/config: [k]'), next.stderr);
    const revokedEarlier = `Revoked the root token an earlier run left valid (accessor ${limitedRun.rootTokensLeft[0]})`;
    assert.equal(Boolean(findLine(next, revokedEarlier)), !completes, next.stderr);
    assert.deepEqual(await lastingRootTokens(env), [], `root tokens of the runs left valid; the runs' output:\n${limitedRun.stderr}\n${next.stderr}`);
  });
}

// A quota on sys/health itself, which then has no exemption: its 429 is the
// server's rate limit, never a health (read as one, it said "not
// initialized"). A quota whose wait fits the run's bounds is waited out as
// its Retry-After says; one of a request a minute ends the run at its first
// request, naming the rate limit, with nothing else asked (no init, no
// generate-root).
const healthCases = [
  { name: 'a request in 3 s', interval: '3s', completes: true },
  { name: 'a request a minute', interval: '1m', completes: false },
];

for (const { name, interval, completes } of healthCases) {
  test(`a rate-limit quota on sys/health (${name}): a rate limit, not a server to initialize`, async (t) => {
    if (!requireBao(t)) return;
    const env = await RealE2E.create(t);
    const first = await env.run(['-c', JSON.stringify({ path: 'app/config', data: { k: 'health-quota' } })]);
    assert.equal(first.status, 0, first.stderr);
    const root = await env.rootToken();
    const config = await env.api('PUT', 'sys/quotas/config', {
      token: root, body: { enable_rate_limit_response_headers: true, rate_limit_exempt_paths: EXEMPT.filter((p) => p !== 'sys/health') },
    });
    assert.equal(config.status, 204, config.text);
    const set = await env.api('PUT', 'sys/quotas/rate-limit/health', { token: root, body: { path: 'sys/health', rate: 1, interval } });
    assert.equal(set.status, 204, set.text);
    // The quota is in force and spent: the health answers 429, an error.
    let limited;
    for (let i = 0; i < 3 && !limited; i++) {
      const answer = await env.api('GET', 'sys/health');
      if (answer.status === 429) limited = answer;
    }
    assert.ok(limited, 'the quota answers the health 429');
    assert.match(limited.text, /rate limit quota exceeded/);

    const run = await env.run(['-c', JSON.stringify({ path: 'app/config' })]);
    for (const line of ['Init successful', 'Vault is not initialized', 'Successfully initialzed root token generate process']) {
      assert.equal(findLine(run, line), undefined, `"${line}" in:\n${run.stderr}`);
    }
    if (completes) {
      assert.equal(run.status, 0, run.stderr);
      assert.equal(run.lines.at(-1), 'Secrets at path secret/data/webapp/app/config: [k]');
    } else {
      assert.equal(run.status, 1, run.stderr);
      assert.equal(findLine(run, 'Vault Status: '), undefined, run.stderr);
      const last = lastMessage(run);
      assert.match(last, /^Failed to get Vault health: Vault answered 429: a rate limit quota refuses the request, /);
      assert.match(last, /Code: 429\. Errors:\s+\* request path "sys\/health": rate limit quota exceeded/);
      assert.equal(logMessages(run.stderr).length, 1, run.stderr);
    }
    assert.equal((await env.api('DELETE', 'sys/quotas/rate-limit/health', { token: root })).status, 204);
  });
}

// A quota on the certificate login, on a server with its default listener
// (generate-root refused): the login's 429 is the server's rate limit, not
// a missing setup. The run ends naming it; no setup, no generate-root.
test('a rate-limit quota on the login: named as a rate limit, no setup and no generate-root', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t, { audit: true });
  const first = await env.run(['-c', JSON.stringify({ path: 'app/config', data: { k: 'login-quota' } })]);
  assert.equal(first.status, 0, first.stderr);
  // The test's own root token outlives the restart that takes the listener
  // back to its default; a quota's count does not, so it is spent after.
  const root = await env.rootToken();
  await env.node.restart({ allowGenerateRoot: false });
  await env.unsealNode();
  const config = await env.api('PUT', 'sys/quotas/config', {
    token: root, body: { enable_rate_limit_response_headers: true, rate_limit_exempt_paths: EXEMPT },
  });
  assert.equal(config.status, 204, config.text);
  const set = await env.api('PUT', 'sys/quotas/rate-limit/login', { token: root, body: { path: 'auth/cert/login', rate: 1, interval: '1m' } });
  assert.equal(set.status, 204, set.text);
  let limited;
  for (let i = 0; i < 3 && !limited; i++) {
    const answer = await env.api('PUT', 'auth/cert/login', { body: {} });
    if (answer.status === 429) limited = answer;
  }
  assert.ok(limited, 'the quota answers the login 429');

  const run = await env.run(['-c', JSON.stringify({ path: 'app/config' })]);
  assert.equal(run.status, 1, run.stderr);
  assert.match(lastMessage(run), /^Failed to login: unable to log in with cert auth: Vault answered 429: a rate limit quota refuses the request, /);
  for (const line of ['The application could not log in, setting the server up', 'Successfully initialzed root token generate process', 'Vault refuses root token regeneration']) {
    assert.equal(findLine(run, line), undefined, `"${line}" in:\n${run.stderr}`);
  }
  assert.ok(run.audited.every((r) => r.path === 'auth/cert/login'), JSON.stringify(run.audited));
});
