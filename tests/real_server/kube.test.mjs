// Kubernetes mode against the real server (OpenBao) and a real Kubernetes
// API server (kube_apiserver.mjs). The server's Kubernetes login asks the
// cluster's TokenReview API at https://kubernetes.default.svc whether the
// pod's token is valid, with that same token as its credential (the tool
// configures no reviewer token), so the account needs
// system:auth-delegator. This file therefore runs twice: outside, one test
// re-runs it inside a private mount and network namespace (loopback only,
// /etc/hosts naming kubernetes.default.svc 127.0.0.1, a tmpfs over /run for
// the pod's service-account files); inside, etcd and kube-apiserver (port
// 443), OpenBao (in a mount namespace of its own that hides the pod's
// files) and the tool run together, and the machine is never touched.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  POD_FILES_HIDDEN, RealE2E, findLine, insidePrivateNamespace, requireBao, testInPrivateNamespace,
} from './harness.mjs';
import { kubeUnavailable, requireKube, startKubeApiServer } from './kube_apiserver.mjs';

if (!insidePrivateNamespace()) {
  testInPrivateNamespace('Kubernetes mode against the real server and a real API server, in a private mount and network namespace',
    import.meta.url, [requireBao, requireKube]);
} else {
  // The account and namespace the tool's role binds.
  const POD = { serviceAccount: 'default', namespace: 'default' };
  const POD_USER = `system:serviceaccount:${POD.namespace}:${POD.serviceAccount}`;
  let cluster;
  before(async () => {
    assert.equal(kubeUnavailable(), null);
    cluster = await startKubeApiServer({ port: 443, namespaces: ['other'], serviceAccounts: [['default', 'batch'], ['other', 'default']] });
    for (const [namespace, account] of [[POD.namespace, POD.serviceAccount], ['default', 'batch'], ['other', 'default']]) {
      await cluster.grantAuthDelegator(account, namespace);
    }
  });
  after(async () => {
    await cluster?.stop();
  });

  // A pod's view: a fresh token from TokenRequest (the kubelet rotates
  // them), the cluster's CA and the namespace.
  const pod = ({ serviceAccount = POD.serviceAccount, namespace = POD.namespace, token } = {}) => ({
    kube: { token: token ?? cluster.createToken(serviceAccount, namespace), caCert: cluster.caCert, namespace },
  });
  const reviewsSince = (count) => cluster.reviews().slice(count);

  const values = { user: 'kube-user-1', password: 'kube-secret-<&>-1' };
  const write = JSON.stringify({ path: 'pod/config', data: values });
  const read = JSON.stringify({ path: 'pod/config' });
  const readBack = 'Secrets at path secret/data/webapp/pod/config: [password user]';

  test('a fresh server: the method configured for the API server, a login with the pod\'s token, a -c write; a repeat run and a run after a restart read it back', async (t) => {
    const env = await RealE2E.create(t, { launcher: POD_FILES_HIDDEN });
    env.watchSecrets(Object.values(values));

    let seen = cluster.reviews().length;
    const first = await env.run(['-c', write], pod());
    assert.equal(first.status, 0, first.stderr);
    for (const line of [
      'Init successful',
      'Successfully set kubernetes auth settings: ',
      'Successfully set kube config: ',
      'Successfully created role: ',
      'Successfully enabled kv engine on path /secret: ',
      'Revoked the initial root token: the first setup is complete',
      'Successfully created secrets at path secret/data/webapp/pod/config: [password user]',
    ]) assert.ok(findLine(first, line), `"${line}" in:\n${first.stderr}`);
    // OpenBao asked the API server, with the pod's own token, and was told
    // whose it is.
    assert.deepEqual(reviewsSince(seen), [{ reviewer: POD_USER, code: 201, authenticated: true, user: POD_USER }]);

    // The server's own view: the method aims at the API server with the pod's CA.
    const root = await env.rootToken();
    const config = await env.api('GET', 'auth/kubernetes/config', { token: root });
    assert.equal(config.json.data.kubernetes_host, 'https://kubernetes.default.svc');
    assert.equal(config.json.data.kubernetes_ca_cert.trim(), cluster.caCert.trim());
    const role = await env.api('GET', 'auth/kubernetes/role/webapp', { token: root });
    assert.deepEqual(role.json.data.bound_service_account_names, [POD.serviceAccount]);
    assert.deepEqual(role.json.data.bound_service_account_namespaces, [POD.namespace]);
    const secret = await env.api('GET', 'secret/data/webapp/pod/config', { token: root });
    assert.deepEqual(secret.json?.data, values);

    // A repeat run: one login, straight away, with a rotated token.
    seen = cluster.reviews().length;
    const again = await env.run(['-c', read], pod());
    assert.equal(again.status, 0, again.stderr);
    assert.ok(findLine(again, readBack), again.stderr);
    for (const line of ['Init successful', 'Successfully initialzed root token generate process']) {
      assert.equal(findLine(again, line), undefined, `"${line}" in:\n${again.stderr}`);
    }
    assert.deepEqual(reviewsSince(seen), [{ reviewer: POD_USER, code: 201, authenticated: true, user: POD_USER }]);

    // After a restart the server comes back sealed: unsealed from the store,
    // and the pod logs in with no root token at all.
    await env.node.restart();
    const restarted = await env.run(['-c', read], pod());
    assert.equal(restarted.status, 0, restarted.stderr);
    assert.ok(findLine(restarted, readBack), restarted.stderr);
    for (const line of ['Successfully initialzed root token generate process', 'kubernetes auth settings: ']) {
      assert.equal(findLine(restarted, line), undefined, `"${line}" in:\n${restarted.stderr}`);
    }
  });

  test('an unsealed server whose role went missing, no -r: a root token is regained from the store and the role set up again', async (t) => {
    const env = await RealE2E.create(t, { launcher: POD_FILES_HIDDEN });
    env.watchSecrets(Object.values(values));
    const first = await env.run(['-c', write], pod());
    assert.equal(first.status, 0, first.stderr);
    const root = await env.rootToken();
    assert.equal((await env.api('DELETE', 'auth/kubernetes/role/webapp', { token: root })).status, 204);

    // The login fails, and the run regenerates a root token, traded for a
    // short-lived one, before any setup request.
    const again = await env.run(['-c', read], pod());
    assert.equal(again.status, 0, again.stderr);
    const order = [
      'The application could not log in, setting the server up: ',
      'Successfully initialzed root token generate process',
      'Successfully regenerated root token',
      'Working with a root token that expires in 15m',
      'Successfully created role: ',
      'Revoked the root token this run obtained',
      readBack,
    ].map((l) => again.lines.findIndex((line) => line.startsWith(l)));
    assert.ok(order.every((i, n) => i >= 0 && (n === 0 || i > order[n - 1])), `in order:\n${again.stderr}`);
    const role = await env.api('GET', 'auth/kubernetes/role/webapp', { token: root });
    assert.deepEqual(role.json.data.bound_service_account_names, [POD.serviceAccount]);
  });

  test('tokens the role or the cluster refuses: the run fails (status non-zero) and reads nothing; the setup stands for the right pod', async (t) => {
    const env = await RealE2E.create(t, { launcher: POD_FILES_HIDDEN });
    env.watchSecrets(Object.values(values));
    const setup = await env.run(['-c', write], pod());
    assert.equal(setup.status, 0, setup.stderr);

    // Each case is refused for its own reason: the other accounts may
    // review tokens, so only the role's binding stops them; the expired and
    // the revoked token belong to the bound account.
    const cases = [
      { name: 'another service account of the bound namespace', pod: () => pod({ serviceAccount: 'batch' }) },
      { name: 'the bound account name in another namespace', pod: () => pod({ namespace: 'other' }) },
      {
        name: 'an expired token of the bound account',
        pod: () => {
          const token = cluster.createToken(POD.serviceAccount, POD.namespace);
          const expired = cluster.expiredCopy(token);
          assert.deepEqual([cluster.review(token), cluster.review(expired)], [POD_USER, null], 'the cluster refuses it for its age alone');
          return pod({ token: expired });
        },
        // When OpenBao asks at all (it may see the expiry itself), the
        // cluster refuses the token.
        reviews: (reviews) => reviews.every((r) => !r.authenticated),
      },
      {
        name: 'a token revoked by deleting the Secret it is bound to',
        pod: () => {
          cluster.kubectl(['create', 'secret', 'generic', 'bound-for-test', '-n', POD.namespace]);
          const bound = () => cluster.createToken(POD.serviceAccount, POD.namespace, { boundSecret: 'bound-for-test' });
          // A twin shows such a token is good while the Secret exists; the
          // run's own is not reviewed before, as the API server keeps a
          // successful authentication for some seconds.
          const [token, twin] = [bound(), bound()];
          assert.equal(cluster.review(twin), POD_USER);
          cluster.kubectl(['delete', 'secret', 'bound-for-test', '-n', POD.namespace]);
          return pod({ token });
        },
        // The token is its own review's credential: the API server refuses
        // the request itself.
        reviews: (reviews) => reviews.length > 0 && reviews.every((r) => r.code === 401),
      },
      {
        name: 'the bound account without its system:auth-delegator binding',
        before: () => cluster.revokeAuthDelegator(POD.serviceAccount, POD.namespace),
        after: () => cluster.grantAuthDelegator(POD.serviceAccount, POD.namespace),
        pod: () => pod(),
        // The review itself is forbidden to the account.
        reviews: (reviews) => reviews.length > 0 && reviews.every((r) => r.reviewer === POD_USER && r.code === 403),
      },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        await c.before?.();
        try {
          const options = c.pod();
          const seen = cluster.reviews().length;
          const refused = await env.run(['-c', read], options);
          assert.notEqual(refused.status, 0, refused.stderr);
          assert.equal(findLine(refused, 'Secrets at path'), undefined, refused.stderr);
          const reviews = reviewsSince(seen);
          if (c.reviews) assert.ok(c.reviews(reviews), `TokenReviews: ${JSON.stringify(reviews)}`);
        } finally {
          await c.after?.();
        }
      });
    }

    const accepted = await env.run(['-c', read], pod());
    assert.equal(accepted.status, 0, accepted.stderr);
    assert.ok(findLine(accepted, readBack), accepted.stderr);
  });
}
