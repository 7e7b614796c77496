// Checks of the harness itself, where a mistake would silently weaken every
// end-to-end test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { E2E, kubernetesSupported, logLines, recordFields } from './harness.mjs';
import { generateRoot } from '../vault_server/test_helpers.mjs';

test('log lines lose their date and time; record lines split into fields', () => {
  assert.deepEqual(logLines('2024/01/02 03:04:05 Init successful\nUsage of x:\n'), ['Init successful', 'Usage of x:']);
  assert.deepEqual(recordFields('Vault Status: &{Initialized:false ClusterName: Sealed:true}'), { Initialized: 'false', ClusterName: '', Sealed: 'true' });
});

test('the storage directory holds the test CA, and runs get the default options', async (t) => {
  const env = await E2E.create(t);
  assert.equal(fs.readFileSync(path.join(env.vaultDir, 'creds', 'vault.crt.base'), 'utf8'), fs.readFileSync(env.server.caCert, 'utf8'));
  assert.equal(fs.readFileSync(path.join(env.vaultDir, 'creds', 'vault.key.base'), 'utf8'), fs.readFileSync(env.server.caKey, 'utf8'));
  const echo = await env.run(['-c', '{}'], { program: '/bin/echo' });
  assert.equal(echo.stdout.trim(), `-c {} -b ${env.server.address} -d ${env.vaultDir} -f ${path.join(env.tmp, 'no-kubernetes-ca.crt')}`);
  const own = await env.run(['-d', '/elsewhere', '-b=https://x'], { program: '/bin/echo' });
  assert.equal(own.stdout.trim(), `-d /elsewhere -b=https://x -f ${path.join(env.tmp, 'no-kubernetes-ca.crt')}`);
  const vars = await env.run([], { program: '/usr/bin/env', defaults: false, env: { EXTRA: '1' } });
  assert.match(vars.stdout, new RegExp(`^VAULT_CACERT=${env.server.caCert}$`, 'm'));
  assert.match(vars.stdout, /^SEALKEEP_STORE_KEY=.{44}$/m);
  assert.match(vars.stdout, /^EXTRA=1$/m);
  const slow = await env.run(['5'], { program: '/bin/sleep', defaults: false, timeoutMs: 200 });
  assert.equal(slow.timedOut, true);
});

test('Kubernetes-mode runs see the service-account files, the machine does not', async (t) => {
  if (!kubernetesSupported()) {
    t.skip('private mount namespaces (unshare --mount) are not permitted here');
    return;
  }
  const env = await E2E.create(t);
  const token = 'header.payload.signature\n';
  const script = 'cat /var/run/secrets/kubernetes.io/serviceaccount/token /var/run/secrets/kubernetes.io/serviceaccount/ca.crt; env';
  const result = await env.run(['-c', script], { program: '/bin/sh', defaults: false, kube: { token, namespace: 'apps' } });
  assert.equal(result.status, 0, result.stderr);
  assert.ok(result.stdout.startsWith(token + fs.readFileSync(env.server.caCert, 'utf8')), 'token unchanged, then the CA');
  assert.doesNotMatch(result.stdout, /^SK_SA_/m, 'the file paths are not passed on');
  assert.equal(fs.existsSync('/run/secrets/kubernetes.io/serviceaccount/token') && fs.readFileSync('/run/secrets/kubernetes.io/serviceaccount/token', 'utf8') === token, false);
  assert.equal(env.server.vault.k8sTokens.get(token).namespace, 'apps', 'the token is known to the cluster');
});

test('a run that leaves a root token of its own valid fails the test that made it', async (t) => {
  // Both ways of revoking refused: by the token itself, and by its accessor.
  const refuseRevoke = { method: 'PUT', path: '/v1/auth/token/revoke-self', times: 0, status: 400, body: { errors: ['revoke refused'] } };
  const refuseByAccessor = { ...refuseRevoke, path: '/v1/auth/token/revoke-accessor' };
  const env = await E2E.create(t);
  env.server.addRule(refuseRevoke);
  env.server.addRule(refuseByAccessor);
  await assert.rejects(env.run(), /the run left 1 root token\(s\) of its own valid/);
  assert.equal(env.validRootTokens().length, 1);

  // Declared, the leftover is handed to the test instead.
  const declared = await E2E.create(t);
  declared.server.addRule(refuseRevoke);
  declared.server.addRule(refuseByAccessor);
  const result = await declared.run([], { rootTokensLeft: true });
  assert.deepEqual(result.rootTokensLeft, declared.validRootTokens());
  assert.equal(result.rootTokensLeft.length, 1);
});

test('a run may leave the init\'s root token its key store keeps only when allowed, and never another', async (t) => {
  // The login after the first setup is refused: the store keeps the init's token.
  const refuseLogin = { method: 'PUT', path: '/v1/auth/cert/login', times: 0, status: 500, body: { errors: ['login refused'] } };
  const env = await E2E.create(t);
  env.server.addRule(refuseLogin);
  await assert.rejects(env.run(), /the run left 1 root token\(s\) of its own valid/);

  const allowed = await E2E.create(t);
  allowed.server.addRule(refuseLogin);
  const result = await allowed.run([], { keptRootToken: true });
  assert.equal(result.status, 1, result.stderr);
  assert.deepEqual(allowed.storedRootTokens(), [result.keptRootToken]);
  assert.deepEqual(result.rootTokensLeft, [result.keptRootToken]);

  // Another root token made while a run is under way is not the kept one.
  allowed.server.addRule({ method: 'GET', path: '/v1/sys/health', hold: true });
  const running = allowed.run([], { keptRootToken: true });
  while (allowed.server.held === 0) await sleep(10);
  allowed.watchSecrets(await generateRoot(allowed.server, allowed.storedUnsealKeys([allowed.storeKey])));
  allowed.server.releaseHeld();
  await assert.rejects(running, /the run left 1 root token\(s\) of its own valid/);
});
