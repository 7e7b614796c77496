// The key store in a Kubernetes Secret (-s) and the review of a refused
// Kubernetes login, against the real server (OpenBao) and a real Kubernetes
// API server (kube_apiserver.mjs) with RBAC. Like kube.test.mjs, this file
// runs twice: outside, one test re-runs it inside a private mount and
// network namespace where kubernetes.default.svc is loopback; inside, the
// API server (port 443), OpenBao and the tool run together.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  POD_FILES_HIDDEN, RealE2E, api, findLine, insidePrivateNamespace, lastMessage, requireBao, testInPrivateNamespace,
} from './harness.mjs';
import { kubeUnavailable, requireKube, startKubeApiServer } from './kube_apiserver.mjs';
import { keyStorePath, storeTextEntries } from '../common/run.mjs';

// Each test has a Secret of its own: the cluster outlives every test's
// server, and a Secret that holds keys makes a fresh raft node wait for its
// join.
const SECRET = 'vault-keys';

if (!insidePrivateNamespace()) {
  testInPrivateNamespace('the key store in a Secret of a real API server, and refused logins it explains, in a private namespace',
    import.meta.url, [requireBao, requireKube]);
} else {
  let cluster;
  // What each namespace's default account may do with Secrets: in "default"
  // what deploy/kubernetes/rbac.yaml grants (create, and get and update of
  // the store's Secret by name alone); in "locked" get and create but no
  // update; nothing at all for "locked"'s account "bare".
  const names = ['keys-of-two-pods', 'keys-of-refused-logins'];
  const roles = [
    { namespace: 'default', account: 'default', rules: [{ verbs: ['create'] }, { verbs: ['get', 'update'], resourceNames: names }] },
    { namespace: 'locked', account: 'default', rules: [{ verbs: ['get', 'create'] }] },
  ];
  before(async () => {
    assert.equal(kubeUnavailable(), null);
    cluster = await startKubeApiServer({
      port: 443, namespaces: ['locked'], serviceAccounts: [['default', 'batch'], ['locked', 'default'], ['locked', 'bare']],
    });
    for (const [namespace, account] of [['default', 'default'], ['default', 'batch']]) await cluster.grantAuthDelegator(account, namespace);
    cluster.apply(roles.flatMap(({ namespace, account, rules }) => [
      {
        apiVersion: 'rbac.authorization.k8s.io/v1', kind: 'Role', metadata: { name: 'key-store', namespace },
        rules: rules.map((rule) => ({ apiGroups: [''], resources: ['secrets'], ...rule })),
      },
      {
        apiVersion: 'rbac.authorization.k8s.io/v1', kind: 'RoleBinding', metadata: { name: 'key-store', namespace },
        roleRef: { apiGroup: 'rbac.authorization.k8s.io', kind: 'Role', name: 'key-store' },
        subjects: [{ kind: 'ServiceAccount', name: account, namespace }],
      },
    ]));
    for (const { namespace, account, rules } of roles) {
      for (const { verbs, resourceNames } of rules) {
        for (const verb of verbs) {
          const resource = resourceNames ? `secrets/${resourceNames[0]}` : 'secrets';
          const deadline = Date.now() + 10000;
          while (cluster.kubectl(['auth', 'can-i', verb, resource, '-n', namespace, `--as=system:serviceaccount:${namespace}:${account}`], { check: false }).stdout.trim() !== 'yes') {
            if (Date.now() > deadline) throw new Error(`${namespace}/${account} still may not ${verb} ${resource}`);
            await new Promise((r) => setTimeout(r, 100));
          }
        }
      }
    }
  });
  after(async () => {
    await cluster?.stop();
  });

  const pod = ({ serviceAccount = 'default', namespace = 'default' } = {}) => ({
    kube: { token: cluster.createToken(serviceAccount, namespace), caCert: cluster.caCert, namespace },
  });
  const secret = (name, namespace = 'default') => {
    const got = cluster.kubectl(['get', 'secret', name, '-n', namespace, '-o', 'json'], { check: false });
    return got.status === 0 ? JSON.parse(got.stdout) : null;
  };
  const secretStore = (name) => Buffer.from(secret(name)?.data?.cks ?? '', 'base64').toString();
  const secretKeys = (env, name) => {
    const keys = storeTextEntries(secretStore(name), [env.storeKey]);
    env.watchSecrets(keys);
    return keys;
  };
  const seeded = (env, name) => {
    const dir = path.join(env.tmp, name);
    fs.mkdirSync(dir);
    env.seedStorage(dir);
    return dir;
  };
  // The harness regenerates its own root tokens from the store below its
  // -d: the Secret's store is put there for its checks.
  const lendStore = (env, name) => {
    fs.mkdirSync(path.dirname(keyStorePath(env.vaultDir)), { recursive: true });
    fs.writeFileSync(keyStorePath(env.vaultDir), secretStore(name));
  };

  test('two pods at once, one real Secret: one init, the other run unseals with the keys in the Secret', async (t) => {
    const env = await RealE2E.create(t, { launcher: POD_FILES_HIDDEN });
    const [name] = names;
    const options = pod();
    const runs = await Promise.all(['pod1', 'pod2'].map((dir) => env.run(['-s', name, '-d', seeded(env, dir)], { ...options, rootTokensLeft: true })));
    assert.deepEqual(runs.map((r) => r.status), [0, 0], runs.map((r) => r.stderr).join('\n---\n'));
    const winners = runs.filter((r) => findLine(r, 'Init successful'));
    assert.equal(winners.length, 1, runs.map((r) => r.stderr).join('\n---\n'));
    const loser = runs.find((r) => !findLine(r, 'Init successful'));
    assert.ok(findLine(loser, `Another run initialized vault and stored its keys in the Secret ${name}`), loser.stderr);
    assert.ok(findLine(winners[0], `Stored the unseal keys in the Secret default/${name}`), winners[0].stderr);

    const stored = secret(name);
    assert.deepEqual(Object.keys(stored.data), ['cks']);
    assert.equal(stored.metadata.annotations?.['sealkeep/init-claim'], undefined);
    const keys = secretKeys(env, name);
    assert.equal(keys.length, 5);
    for (const dir of ['pod1', 'pod2']) assert.equal(fs.existsSync(keyStorePath(path.join(env.tmp, dir))), false);
    lendStore(env, name);
    assert.deepEqual(await env.checkRootTokens(), [], 'no root token of either run left valid');

    // They are the server's keys: they unseal it after a restart.
    await env.node.restart();
    let sealed = true;
    for (const key of keys) sealed = (await api(env.node, 'PUT', 'sys/unseal', { body: { key } })).json?.sealed ?? sealed;
    assert.equal(sealed, false);
  });

  test('RBAC that forbids the Secret: the run ends before the init and the server stays untouched', async (t) => {
    const env = await RealE2E.create(t, { launcher: POD_FILES_HIDDEN });
    const cases = [
      {
        account: 'default',
        line: 'Cannot store unseal keys, not initializing vault: cannot update the Secret locked/vault-keys: 403 Forbidden: secrets "vault-keys" is forbidden: '
          + 'User "system:serviceaccount:locked:default" cannot update resource "secrets" in API group "" in the namespace "locked"',
      },
      {
        account: 'bare',
        line: 'Cannot store unseal keys, not initializing vault: cannot read the Secret locked/vault-keys: 403 Forbidden: secrets "vault-keys" is forbidden: '
          + 'User "system:serviceaccount:locked:bare" cannot get resource "secrets" in API group "" in the namespace "locked"',
      },
    ];
    for (const { account, line } of cases) {
      const refused = await env.run(['-s', SECRET], pod({ serviceAccount: account, namespace: 'locked' }));
      assert.equal(refused.status, 1, refused.stderr);
      assert.equal(lastMessage(refused), line);
      assert.equal((await env.health()).initialized, false);
    }
    // The account that may create it made it, empty, and left no claim.
    const made = secret(SECRET, 'locked');
    assert.equal(made.data, undefined);
    assert.equal(made.metadata.annotations?.['sealkeep/init-claim'], undefined);
  });

  test('refused logins the API server explains end the run before any root token', async (t) => {
    const env = await RealE2E.create(t, { launcher: POD_FILES_HIDDEN });
    const name = names[1];
    const setup = await env.run(['-s', name], pod());
    assert.equal(setup.status, 0, setup.stderr);
    lendStore(env, name);
    const cases = [
      {
        name: 'another account',
        options: () => pod({ serviceAccount: 'batch' }),
        line: 'The application\'s token is that of the service account default/batch, which the role webapp does not allow: '
          + 'it allows the service account default of the namespace default',
      },
      {
        name: 'no system:auth-delegator binding',
        before: () => cluster.revokeAuthDelegator('default', 'default'),
        after: () => cluster.grantAuthDelegator('default', 'default'),
        options: () => pod(),
        line: 'The Kubernetes API server refused to review the application\'s service-account token (403 Forbidden: tokenreviews.authentication.k8s.io is forbidden: '
          + 'User "system:serviceaccount:default:default" cannot create resource "tokenreviews" in API group "authentication.k8s.io" at the cluster scope): '
          + 'the service account default/default lacks the system:auth-delegator binding, which the Vault server needs to check its logins with its own token; '
          + 'bind the ClusterRole system:auth-delegator to it',
      },
      {
        name: 'an expired token',
        options: () => ({ kube: { ...pod().kube, token: cluster.expiredCopy(cluster.createToken('default', 'default')) } }),
        line: 'The application\'s service-account token is not valid (the Kubernetes API server answered 401 Unauthorized: Unauthorized): '
          + 'it is invalid or expired, or the pod or Secret it was bound to is gone; the Vault server refuses its logins for the same reason',
      },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        await c.before?.();
        try {
          const refused = await env.run(['-s', name], c.options());
          assert.equal(refused.status, 1, refused.stderr);
          assert.equal(lastMessage(refused), c.line);
          for (const absent of ['Successfully initialzed root token generate process', 'The application could not log in, setting the server up']) {
            assert.equal(findLine(refused, absent), undefined, refused.stderr);
          }
        } finally {
          await c.after?.();
        }
      });
    }
    const accepted = await env.run(['-s', name], pod());
    assert.equal(accepted.status, 0, accepted.stderr);
  });
}
