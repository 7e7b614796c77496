// Kubernetes mode against the real server (OpenBao). The server's
// Kubernetes login parses the service-account JWT itself and asks the
// cluster's TokenReview API at https://kubernetes.default.svc whether the
// token is valid. This file therefore runs twice: outside, one test re-runs
// it inside a private mount and network namespace (loopback only, /etc/hosts
// naming kubernetes.default.svc 127.0.0.1, a tmpfs over /run for the pod's
// service-account files); inside, OpenBao, a TokenReview stand-in on port
// 443 (KubeCluster) and the tool run together, and the machine is never
// touched.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  KubeCluster, RealE2E, findLine, inPrivateNamespace, insidePrivateNamespace, lastMessage,
  privateNamespaceUnavailable, requireBao,
} from './harness.mjs';

if (!insidePrivateNamespace()) {
  test('Kubernetes mode against the real server, in a private mount and network namespace', async (t) => {
    if (!requireBao(t)) return;
    const unavailable = privateNamespaceUnavailable();
    if (unavailable) {
      t.skip(unavailable);
      return;
    }
    const inner = await inPrivateNamespace(fileURLToPath(import.meta.url));
    // The inner runner's report, test by test.
    for (const line of inner.output.split('\n')) if (line.trim() !== '') t.diagnostic(line);
    assert.equal(inner.status, 0, `the tests inside the namespace failed:\n${inner.output}`);
  });
} else {
  let cluster;
  let clusterDir;
  before(async () => {
    clusterDir = fs.mkdtempSync(path.join(os.tmpdir(), 'sealkeep-real-kube-'));
    cluster = await KubeCluster.start(clusterDir);
  });
  after(async () => {
    await cluster?.stop();
    fs.rmSync(clusterDir, { recursive: true, force: true });
  });

  const values = { user: 'kube-user-1', password: 'kube-secret-<&>-1' };
  const write = JSON.stringify({ path: 'pod/config', data: values });
  const read = JSON.stringify({ path: 'pod/config' });

  test('a fresh server: Kubernetes auth with the pod CA, policy, role, login with a real service-account token, a -c write; a repeat run reads it back', async (t) => {
    const env = await RealE2E.create(t);
    env.watchSecrets(Object.values(values));
    const token = cluster.issueToken();
    const kube = { token, caCert: cluster.caCert };

    const first = await env.run(['-c', write], { kube });
    assert.equal(first.status, 0, first.stderr);
    for (const line of [
      'Init successful',
      'Successfully set kubernetes auth settings: ',
      'Successfully set kube config: ',
      // OpenBao 2.7.2 answers the role write with 204 (HashiCorp's newer
      // plugin answers 200 with a warning): the role is read back and logged.
      'Successfully created role: ',
      'Successfully enabled kv engine on path /secret: ',
      'Revoked the root token this run obtained',
      'Successfully created secrets at path secret/data/webapp/pod/config: [password user]',
    ]) assert.ok(findLine(first, line), `"${line}" in:\n${first.stderr}`);
    assert.ok(cluster.reviews.some((r) => r.token === token), 'the server asked the cluster about the token');

    // The server's own view.
    const root = await env.rootToken();
    const config = await env.api('GET', 'auth/kubernetes/config', { token: root });
    assert.equal(config.json.data.kubernetes_host, 'https://kubernetes.default.svc');
    assert.equal(config.json.data.kubernetes_ca_cert.trim(), cluster.caCert.trim());
    const role = await env.api('GET', 'auth/kubernetes/role/webapp', { token: root });
    assert.deepEqual(role.json.data.bound_service_account_names, ['default']);
    assert.deepEqual(role.json.data.bound_service_account_namespaces, ['default']);
    assert.deepEqual(role.json.data.token_policies ?? role.json.data.policies, ['quorvel-policy']);
    const secret = await env.api('GET', 'secret/data/webapp/pod/config', { token: root });
    assert.deepEqual(secret.json?.data, values);

    cluster.reviews.length = 0;
    const again = await env.run(['-c', read], { kube });
    assert.equal(again.status, 0, again.stderr);
    assert.ok(findLine(again, 'Secrets at path secret/data/webapp/pod/config: [password user]'), again.stderr);
    assert.equal(findLine(again, 'Init successful'), undefined);
    assert.equal(findLine(again, 'Successfully initialzed root token generate process'), undefined);
    assert.deepEqual(cluster.reviews.map((r) => r.token), [token], 'one login, straight away');

    // The bound token a pod mounts since Kubernetes 1.24 logs in the same.
    const projected = await env.run(['-c', read], { kube: { token: cluster.issueToken({ projected: true }), caCert: cluster.caCert } });
    assert.equal(projected.status, 0, projected.stderr);
    assert.ok(findLine(projected, 'Secrets at path secret/data/webapp/pod/config: [password user]'), projected.stderr);

    // After a restart the server comes back sealed: unsealed from the store,
    // and the pod logs in with no root token at all.
    await env.node.restart();
    const restarted = await env.run(['-c', read], { kube: { token: cluster.issueToken(), caCert: cluster.caCert } });
    assert.equal(restarted.status, 0, restarted.stderr);
    assert.ok(findLine(restarted, 'Secrets at path secret/data/webapp/pod/config: [password user]'), restarted.stderr);
    for (const line of ['Successfully initialzed root token generate process', 'kubernetes auth settings: ']) {
      assert.equal(findLine(restarted, line), undefined, `"${line}" in:\n${restarted.stderr}`);
    }
  });

  test('an unsealed server whose role went missing, no -r: a root token is regained from the store and the role set up again', async (t) => {
    const env = await RealE2E.create(t);
    env.watchSecrets(Object.values(values));
    const kube = () => ({ kube: { token: cluster.issueToken(), caCert: cluster.caCert } });
    const first = await env.run(['-c', write], kube());
    assert.equal(first.status, 0, first.stderr);
    const root = await env.rootToken();
    assert.equal((await env.api('DELETE', 'auth/kubernetes/role/webapp', { token: root })).status, 204);

    // The login fails, and the run regenerates a root token, traded for a
    // short-lived one, before any setup request.
    const again = await env.run(['-c', read], kube());
    assert.equal(again.status, 0, again.stderr);
    const order = [
      'The application could not log in, setting the server up: ',
      'Successfully initialzed root token generate process',
      'Successfully regenerated root token',
      'Working with a root token that expires in 15m',
      'Successfully created role: ',
      'Revoked the root token this run obtained',
      'Secrets at path secret/data/webapp/pod/config: [password user]',
    ].map((l) => again.lines.findIndex((line) => line.startsWith(l)));
    assert.ok(order.every((i, n) => i >= 0 && (n === 0 || i > order[n - 1])), `in order:\n${again.stderr}`);
    const role = await env.api('GET', 'auth/kubernetes/role/webapp', { token: root });
    assert.deepEqual(role.json.data.bound_service_account_names, ['default']);
  });

  test('a token the cluster refuses: the login fails clearly, status 1, nothing of it in the output', async (t) => {
    const env = await RealE2E.create(t);
    const refusedToken = cluster.issueToken({ known: false });
    const refused = await env.run(['-c', write], { kube: { token: refusedToken, caCert: cluster.caCert } });
    assert.equal(refused.status, 1, refused.stderr);
    assert.ok(cluster.reviews.some((r) => r.token === refusedToken), 'the server asked the cluster');
    const last = lastMessage(refused);
    assert.match(last, /^Failed to login after config: /);
    assert.match(last, /Code: 403\./);
    assert.match(last, /permission denied/);
    assert.equal(findLine(refused, 'Successfully created secrets'), undefined);

    // The setup stands; a token the cluster knows logs in at once.
    const accepted = await env.run(['-c', write], { kube: { token: cluster.issueToken(), caCert: cluster.caCert } });
    assert.equal(accepted.status, 0, accepted.stderr);
    assert.ok(findLine(accepted, 'Successfully created secrets at path secret/data/webapp/pod/config: [password user]'), accepted.stderr);

    // A service account the role does not bind: refused by the server itself.
    const other = await env.run(['-c', read], { kube: { token: cluster.issueToken({ namespace: 'other' }), caCert: cluster.caCert } });
    assert.equal(other.status, 1, other.stderr);
    assert.match(other.stderr, /Code: 403\. Errors:\n\n\t\* namespace not authorized/);
  });
}
