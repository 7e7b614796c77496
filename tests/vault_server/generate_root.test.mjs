import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freshServer, request, initAndUnseal, control } from './test_helpers.mjs';

const EMPTY_ATTEMPT = { otp: '', pgp_key: '' };

function decodeToken(encoded, otp) {
  const bytes = Buffer.from(encoded, 'base64');
  assert.equal(bytes.length, otp.length);
  return Buffer.from(bytes.map((b, i) => b ^ otp.charCodeAt(i))).toString();
}

// Runs a whole generate-root with `token` on every request; the new token.
async function generateRootWith(server, keys, token) {
  const call = (p, body) => request(server, 'PUT', p, { token, body });
  const { nonce, otp } = (await call('/v1/sys/generate-root/attempt', EMPTY_ATTEMPT)).json;
  let last;
  for (const key of keys.slice(0, 3)) last = await call('/v1/sys/generate-root/update', { key, nonce });
  assert.equal(last.json.complete, true, last.text);
  return decodeToken(last.json.encoded_token, otp);
}

test('generate-root mints a new root token, returned XORed with the OTP', async (t) => {
  const server = await freshServer(t);
  const { keys } = await initAndUnseal(server);
  const attempt = await request(server, 'PUT', '/v1/sys/generate-root/attempt', { body: EMPTY_ATTEMPT });
  assert.equal(attempt.status, 200);
  const { nonce, otp } = attempt.json;
  assert.match(nonce, /^[0-9a-f-]{36}$/);
  assert.match(otp, /^[A-Za-z0-9]{28}$/);
  assert.equal(attempt.json.otp_length, 28);
  assert.equal(attempt.json.required, 3);

  const again = await request(server, 'PUT', '/v1/sys/generate-root/attempt', { body: EMPTY_ATTEMPT });
  assert.deepEqual([again.status, again.json.errors], [400, ['root generation already in progress']]);
  const status = await request(server, 'GET', '/v1/sys/generate-root/attempt');
  assert.deepEqual([status.json.started, status.json.nonce, status.json.otp], [true, nonce, '']);

  const update = (body) => request(server, 'PUT', '/v1/sys/generate-root/update', { body });
  const wrongNonce = await update({ key: keys[0], nonce: 'other' });
  assert.deepEqual([wrongNonce.status, wrongNonce.json.errors], [400, [`incorrect nonce supplied; nonce for this root generation operation is "${nonce}"`]]);
  assert.equal((await update({ key: '***', nonce })).status, 400, 'undecodable key');
  assert.equal((await update({ key: keys[0], nonce })).json.progress, 1);
  const second = await update({ key: keys[1], nonce });
  assert.deepEqual([second.json.progress, second.json.complete], [2, false]);
  const last = await update({ key: keys[4], nonce });
  assert.equal(last.json.complete, true);
  assert.doesNotMatch(last.json.encoded_token, /=/);

  const token = decodeToken(last.json.encoded_token, otp);
  assert.match(token, /^hvs\.[A-Za-z0-9]{24}$/);
  const auth = await request(server, 'GET', '/v1/sys/auth', { token });
  assert.equal(auth.status, 200, 'the new token has root rights');
  assert.equal((await request(server, 'GET', '/v1/sys/generate-root/attempt')).json.started, false, 'the attempt has ended');
});

test('generate-root resets progress on a wrong combination, can be cancelled, and needs an unsealed server', async (t) => {
  const server = await freshServer(t);
  const { keys } = await initAndUnseal(server);
  const foreign = await initAndUnseal(await freshServer(t));
  const { nonce } = (await request(server, 'PUT', '/v1/sys/generate-root/attempt', { body: EMPTY_ATTEMPT })).json;
  const update = (key) => request(server, 'PUT', '/v1/sys/generate-root/update', { body: { key, nonce } });
  await update(keys[0]);
  await update(keys[1]);
  const wrong = await update(foreign.keys[2]);
  assert.equal(wrong.status, 400);
  assert.equal((await request(server, 'GET', '/v1/sys/generate-root/attempt')).json.progress, 0);

  assert.equal((await request(server, 'DELETE', '/v1/sys/generate-root/attempt')).status, 204);
  assert.equal((await update(keys[0])).status, 400, 'no attempt in progress');

  server.seal();
  const sealed = await request(server, 'PUT', '/v1/sys/generate-root/attempt', { body: EMPTY_ATTEMPT });
  assert.equal(sealed.status, 503);
});

test('generate-root refuses a share given twice in one attempt and keeps the progress', async (t) => {
  const server = await freshServer(t);
  const { keys, keysHex } = await initAndUnseal(server);
  const { nonce, otp } = (await request(server, 'PUT', '/v1/sys/generate-root/attempt', { body: EMPTY_ATTEMPT })).json;
  const update = (key) => request(server, 'PUT', '/v1/sys/generate-root/update', { body: { key, nonce } });
  assert.equal((await update(keys[0])).json.progress, 1);
  const twice = 'given key has already been provided during this generation operation';
  for (const repeat of [keys[0], keysHex[0]]) {
    const res = await update(repeat);
    assert.deepEqual([res.status, res.json], [400, { errors: [twice] }], 'the same share, in either encoding');
  }
  assert.equal((await request(server, 'GET', '/v1/sys/generate-root/attempt')).json.progress, 1);
  assert.equal((await update(keys[1])).json.progress, 2);
  const last = await update(keys[2]);
  assert.equal(last.json.complete, true);
  const token = decodeToken(last.json.encoded_token, otp);
  assert.equal((await request(server, 'GET', '/v1/sys/mounts', { token })).status, 200);

  const ended = await update(keys[0]);
  assert.deepEqual(ended.json, { errors: ['no root generation in progress'] });
});

test('generate-root without a token: open, refused as Vault 2.x does, or switched off as on OpenBao', async (t) => {
  const server = await freshServer(t, { generateRoot: 'authenticated' });
  const { keys, rootToken } = await initAndUnseal(server);
  const calls = [
    ['GET', '/v1/sys/generate-root/attempt'],
    ['PUT', '/v1/sys/generate-root/attempt', EMPTY_ATTEMPT],
    ['DELETE', '/v1/sys/generate-root/attempt'],
    ['PUT', '/v1/sys/generate-root/update', { key: keys[0], nonce: 'x' }],
    ['POST', '/v1/sys/generate-root/update', { key: keys[0], nonce: 'x' }],
    ['DELETE', '/v1/sys/generate-root/update'],
  ];
  const expected = {
    authenticated: [403, { errors: ['permission denied'] }],
    disabled: [405, { errors: ['unsupported operation'] }],
  };
  for (const mode of ['authenticated', 'disabled']) {
    assert.equal((await control(server, 'POST', '/settings', { generateRoot: mode })).json.generateRoot, mode);
    for (const [method, p, body] of calls) {
      const res = await request(server, method, p, { body });
      assert.deepEqual([res.status, res.json], expected[mode], `${mode}: ${method} ${p}`);
    }
  }
  assert.equal((await request(server, 'PUT', '/v1/sys/generate-root/attempt', { token: rootToken, body: EMPTY_ATTEMPT })).status, 405, 'OpenBao refuses it with a token too');

  await control(server, 'POST', '/settings', { generateRoot: 'authenticated' });
  const minted = await generateRootWith(server, keys, rootToken);
  assert.equal((await request(server, 'GET', '/v1/sys/mounts', { token: minted })).status, 200, 'a root token may run it');
  await request(server, 'PUT', '/v1/sys/policy/reader', { token: rootToken, body: { policy: 'path "sys/mounts" { capabilities = ["read"] }' } });
  const reader = (await request(server, 'PUT', '/v1/auth/token/create-orphan', { token: rootToken, body: { policies: ['reader'] } })).json.auth.client_token;
  const refused = await request(server, 'GET', '/v1/sys/generate-root/attempt', { token: reader });
  assert.deepEqual([refused.status, refused.json], [403, { errors: ['1 error occurred:\n\t* permission denied\n\n'] }]);

  await control(server, 'POST', '/settings', { generateRoot: 'open' });
  assert.equal((await request(server, 'GET', '/v1/sys/generate-root/attempt')).status, 200);
  assert.equal((await control(server, 'POST', '/settings', { generateRoot: 'sometimes' })).status, 400);
  server.seal();
  await control(server, 'POST', '/settings', { generateRoot: 'disabled' });
  assert.equal((await request(server, 'GET', '/v1/sys/generate-root/attempt')).status, 503, 'sealed comes first');
});
