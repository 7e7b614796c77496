// Certificate mode against the real server (OpenBao): a fresh server set up
// and written to, a repeat run, a restart that comes back sealed, and the
// "permission denied" recovery of a -r token without rights. The state is
// read back from the server itself, through the test's own root token.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { clockAhead } from '../common/run.mjs';
import { RealE2E, findLine, requireBao } from './harness.mjs';

const clientCert = (env) => fs.readFileSync(path.join(env.vaultDir, 'creds', 'client.crt'), 'utf8');
// A key name with the characters the real server escapes (\u003c, \u0026,
// \u003e) in its JSON answers: the log must show them as they are.
const values = { user: 'service-user-1', password: 'real-secret-<&>-1', 'tag<&>': 'x' };
const write = JSON.stringify({ path: 'app/config', data: values });
const read = JSON.stringify({ path: 'app/config' });

// The server's own view of what the first run set up.
async function assertSetUp(env) {
  const auth = await env.api('GET', 'sys/auth', { token: await env.rootToken() });
  assert.equal(auth.json.data['cert/']?.type, 'cert');
  const role = await env.api('GET', 'auth/cert/certs/webapp', { token: await env.rootToken() });
  assert.equal(role.status, 200, role.text);
  assert.equal(role.json.data.certificate.trim(), clientCert(env).trim());
  assert.deepEqual(role.json.data.token_policies ?? role.json.data.policies, ['quorvel-policy']);
  const policy = await env.api('GET', 'sys/policy/quorvel-policy', { token: await env.rootToken() });
  assert.equal(policy.status, 200, policy.text);
  const mounts = await env.api('GET', 'sys/mounts', { token: await env.rootToken() });
  assert.equal(mounts.json.data['secret/']?.type, 'kv');
  const secret = await env.api('GET', 'secret/data/webapp/app/config', { token: await env.rootToken() });
  assert.deepEqual(secret.json?.data, values);
}

test('a fresh server: init, keys stored, setup, login and a -c write; a repeat run reads it back; a restart comes back sealed and is unsealed from the store', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t);
  env.watchSecrets(Object.values(values));

  const first = await env.run(['-c', write]);
  assert.equal(first.status, 0, first.stderr);
  for (const line of [
    'Init successful',
    'Successfully set certificate auth settings: ',
    'Successfully created certificate role with generated client certificate: ',
    'Successfully enabled kv engine on path /secret: ',
    'Revoked the initial root token: the first setup is complete',
    'Successfully created secrets at path secret/data/webapp/app/config: [password tag<&> user]',
  ]) assert.ok(findLine(first, line), `"${line}" in:\n${first.stderr}`);
  assert.equal(env.unsealKeys().length, 5, 'five keys in the store');
  assert.equal(env.keptRootToken(), null, 'and no root token once the setup is complete');
  await assertSetUp(env);

  const again = await env.run(['-c', read]);
  assert.equal(again.status, 0, again.stderr);
  assert.ok(findLine(again, 'Secrets at path secret/data/webapp/app/config: [password tag<&> user]'), again.stderr);
  assert.equal(findLine(again, 'Init successful'), undefined);
  assert.equal(findLine(again, 'Successfully initialzed root token generate process'), undefined, 'a repeat run needs no root token');

  // The real server answers a path that holds nothing with 404 {"errors":[]}.
  const missing = await env.run(['-c', JSON.stringify({ path: 'app/none' })]);
  assert.equal(missing.status, 0, missing.stderr);
  assert.ok(findLine(missing, 'No secrets found at path secret/data/webapp/app/none'), missing.stderr);

  await env.node.restart();
  assert.equal((await env.health()).sealed, true, 'a restart comes back sealed');
  const restarted = await env.run(['-c', read]);
  assert.equal(restarted.status, 0, restarted.stderr);
  assert.ok(findLine(restarted, 'Secrets at path secret/data/webapp/app/config: [password tag<&> user]'), restarted.stderr);
  // A configured server needs no root token after a restart: the unseal
  // takes none and the application logs in.
  for (const line of ['Init successful', 'Successfully initialzed root token generate process', 'certificate auth settings: ']) {
    assert.equal(findLine(restarted, line), undefined, `"${line}" in:\n${restarted.stderr}`);
  }
  assert.equal((await env.health()).sealed, false);
  await assertSetUp(env);
});

test('a -r token with partial rights: the "permission denied" of the real server makes the run regenerate a root token', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t);
  const first = await env.run(['-c', write]);
  assert.equal(first.status, 0, first.stderr);

  // A token of the test's own that may read the auth methods and mounts, not write policies.
  const partial = 'path "sys/auth" { capabilities = ["read"] }\npath "sys/mounts" { capabilities = ["read"] }';
  const root = await env.rootToken();
  assert.equal((await env.api('PUT', 'sys/policy/partial', { token: root, body: { policy: partial } })).status, 204);
  const weak = await env.makeToken({ policies: ['partial'] });
  const denied = await env.api('PUT', 'sys/policy/quorvel-policy', { token: weak, body: { policy: 'x' } });
  assert.equal(denied.status, 403);
  assert.equal(denied.text, '{"errors":["1 error occurred:\\n\\t* permission denied\\n\\n"]}\n', 'the real server\'s 403 text');
  // The application's policy is gone: its login works, its secret is refused.
  assert.equal((await env.api('DELETE', 'sys/policy/quorvel-policy', { token: root })).status, 204);

  const recovered = await env.run(['-r', weak, '-c', read]);
  assert.equal(recovered.status, 0, recovered.stderr);
  for (const line of [
    'Vault refused the secret to the application (',
    'Vault refused the setup to the token the run had (',
    'Successfully initialzed root token generate process',
    'Successfully regenerated root token',
    'certificate auth settings: ',
    'Revoked the root token this run obtained',
    'Secrets at path secret/data/webapp/app/config: [password tag<&> user]',
  ]) assert.ok(findLine(recovered, line), `"${line}" in:\n${recovered.stderr}`);
  // The given token is never revoked.
  assert.equal((await env.api('GET', 'auth/token/lookup-self', { token: weak })).status, 200);
  await assertSetUp(env);
});

test('a client pair issued while the clock ran two hours ahead: the server refuses it as not yet valid, and a run on time issues a new one', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t);
  const certFile = path.join(env.vaultDir, 'creds', 'client.crt');

  const ahead = await env.run([], { env: clockAhead(7200) });
  assert.equal(ahead.status, 1, ahead.stderr);
  // What certificateRejectedAsInvalidNow knows the cert method's refusal by.
  assert.ok(findLine(ahead, 'failed to login: '), ahead.stderr);
  assert.match(ahead.stderr, /Code: 500\. Errors:\s+\* failed to verify client's certificate: x509: certificate has expired or is not yet valid: current time \S+ is before /);
  const early = clientCert(env);

  const onTime = await env.run();
  assert.equal(onTime.status, 0, onTime.stderr);
  assert.ok(findLine(onTime, `Client certificate and key cannot be used: client certificate ${certFile} is not yet valid: `), onTime.stderr);
  assert.notEqual(clientCert(env), early);
  const role = await env.api('GET', 'auth/cert/certs/webapp', { token: await env.rootToken() });
  assert.equal(role.json.data.certificate.trim(), clientCert(env).trim());
});

test('a pair valid by a clock 45 minutes ahead but not yet by the server: the refused login issues a new pair, the setup puts it in the role', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t);
  const reissued = 'Vault refused the client certificate as outside its validity: issuing a new pair';

  // Issued at +90 min, the pair is valid from +30 min: the server refuses
  // it, and a new one issued on the same clock is no better.
  const ahead = await env.run([], { env: clockAhead(5400) });
  assert.equal(ahead.status, 1, ahead.stderr);
  const early = clientCert(env);

  // At +45 min the pair is valid by the tool's clock, so only the server's
  // refusal tells; the new pair (valid from -15 min) is accepted.
  const behind = await env.run(['-c', JSON.stringify({ path: 'app/c', data: { k: 'v' } })], { env: clockAhead(2700) });
  assert.equal(behind.status, 0, behind.stderr);
  assert.equal(behind.stderr.split(reissued).length - 1, 1, behind.stderr);
  assert.ok(findLine(behind, 'Successfully created secrets at path secret/data/webapp/app/c: '), behind.stderr);
  assert.notEqual(clientCert(env), early);
  const role = await env.api('GET', 'auth/cert/certs/webapp', { token: await env.rootToken() });
  assert.equal(role.json.data.certificate.trim(), clientCert(env).trim());
});
