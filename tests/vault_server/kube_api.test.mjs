import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freshServer, request, control } from './test_helpers.mjs';

const SECRETS = '/api/v1/namespaces/team/secrets';
const bearer = (token) => ({ headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' } });

test('Secrets: create, read, replace on the resourceVersion, and the API server\'s refusals', async (t) => {
  const server = await freshServer(t);
  server.registerServiceAccountToken({ jwt: 'pod-token-1', namespace: 'team', serviceAccount: 'app' });
  const as = bearer('pod-token-1');
  const secret = { apiVersion: 'v1', kind: 'Secret', metadata: { name: 'keys' }, data: { cks: Buffer.from('null').toString('base64') } };

  assert.equal((await request(server, 'GET', `${SECRETS}/keys`, as)).json.reason, 'NotFound');
  const created = await request(server, 'POST', SECRETS, { ...as, body: secret });
  assert.equal(created.status, 201);
  const version = created.json.metadata.resourceVersion;
  assert.equal(created.json.metadata.namespace, 'team');
  const again = await request(server, 'POST', SECRETS, { ...as, body: secret });
  assert.deepEqual([again.status, again.json.reason], [409, 'AlreadyExists']);

  const changed = { ...created.json, data: { cks: Buffer.from('[]').toString('base64') } };
  const replaced = await request(server, 'PUT', `${SECRETS}/keys`, { ...as, body: changed });
  assert.equal(replaced.status, 200);
  assert.notEqual(replaced.json.metadata.resourceVersion, version);
  const stale = await request(server, 'PUT', `${SECRETS}/keys`, { ...as, body: changed });
  assert.deepEqual([stale.status, stale.json.reason], [409, 'Conflict']);
  const dry = await request(server, 'PUT', `${SECRETS}/keys?dryRun=All`, { ...as, body: { ...replaced.json, data: {} } });
  assert.equal(dry.status, 200);
  const read = await request(server, 'GET', `${SECRETS}/keys`, as);
  assert.deepEqual(read.json.data, { cks: Buffer.from('[]').toString('base64') }, 'a dry run changes nothing');
  const bad = await request(server, 'PUT', `${SECRETS}/keys`, { ...as, body: { ...read.json, data: { cks: 'not base64!' } } });
  assert.deepEqual([bad.status, bad.json.reason], [422, 'Invalid']);

  assert.equal((await request(server, 'GET', `${SECRETS}/keys`, bearer('unknown'))).status, 401);
  await control(server, 'PUT', '/k8s/forbidden', { refusals: [{ verb: 'update', resource: 'secrets' }] });
  const forbidden = await request(server, 'PUT', `${SECRETS}/keys`, { ...as, body: read.json });
  assert.equal(forbidden.status, 403);
  assert.equal(forbidden.json.message, 'secrets "keys" is forbidden: User "system:serviceaccount:team:app" cannot update resource "secrets" in API group "" in the namespace "team"');
  assert.equal((await request(server, 'GET', `${SECRETS}/keys`, as)).status, 200, 'only the refused verb');

  await control(server, 'PUT', '/k8s/secrets', { metadata: { name: 'other', namespace: 'team' }, data: { x: 'eQ==' } });
  assert.deepEqual((await control(server, 'GET', '/k8s/secrets')).json.map((s) => s.metadata.name), ['keys', 'other']);
  await control(server, 'DELETE', '/k8s');
  assert.deepEqual((await control(server, 'GET', '/k8s/secrets')).json, []);
});

test('TokenReview: whose token it is, unknown tokens, and a reviewer without system:auth-delegator', async (t) => {
  const server = await freshServer(t);
  server.registerServiceAccountToken({ jwt: 'pod-token-2', namespace: 'prod', serviceAccount: 'web' });
  const review = (token) => request(server, 'POST', '/apis/authentication.k8s.io/v1/tokenreviews', {
    ...bearer('pod-token-2'), body: { apiVersion: 'authentication.k8s.io/v1', kind: 'TokenReview', spec: { token } },
  });
  const known = await review('pod-token-2');
  assert.equal(known.status, 201);
  assert.equal(known.json.status.authenticated, true);
  assert.equal(known.json.status.user.username, 'system:serviceaccount:prod:web');
  const unknown = await review('nobody');
  assert.equal(unknown.json.status.authenticated, undefined);
  assert.match(unknown.json.status.error, /invalid bearer token/);
  await control(server, 'PUT', '/k8s/forbidden', { refusals: [{ verb: 'create', resource: 'tokenreviews' }] });
  const refused = await review('pod-token-2');
  assert.equal(refused.status, 403);
  assert.match(refused.json.message, /cannot create resource "tokenreviews" in API group "authentication.k8s.io" at the cluster scope/);
});
