// A three-node OpenBao cluster on integrated storage (raft), TLS: nodes 2
// and 3 are configured to join node 1 (retry_join). The tool runs against
// node 1 (fresh), then against nodes 2 and 3 with the same storage
// directory: the cluster is initialised once, every node ends unsealed with
// the keys of the one store, and the application reads its secret through
// any node.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { RealE2E, api, findLine, requireBao } from './harness.mjs';

const values = { user: 'cluster-user', password: 'cluster-secret-value-1' };
const write = JSON.stringify({ path: 'app/config', data: values });
const read = JSON.stringify({ path: 'app/config' });

// What a node says of itself without a token.
async function observe(node) {
  const health = await api(node, 'GET', 'sys/health');
  const seal = await api(node, 'GET', 'sys/seal-status');
  return { healthStatus: health.status, ...health.json, storage_type: seal.json.storage_type, t: seal.json.t, n: seal.json.n };
}

function storeFiles(env) {
  return fs.readdirSync(path.join(env.vaultDir, 'vdata', 'quorvelstore')).filter((f) => f !== 'cks.lock').sort();
}

test('three nodes: initialised once through node 1, nodes 2 and 3 unsealed from the same store, the secret read through each', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t);
  env.watchSecrets(Object.values(values));
  const node1 = env.node;
  const join = { address: node1.address, caCert: node1.caCert };
  const node2 = await env.startNode({ join });

  // Before its leader is set up, a joining node says exactly what a fresh
  // standalone one says: nothing tells them apart.
  const [fresh1, fresh2] = [await observe(node1), await observe(node2)];
  for (const seen of [fresh1, fresh2]) {
    assert.deepEqual([seen.healthStatus, seen.initialized, seen.sealed, seen.storage_type], [501, false, true, 'raft']);
  }

  const first = await env.run(['-c', write]);
  assert.equal(first.status, 0, first.stderr);
  assert.ok(findLine(first, 'Init successful'), first.stderr);
  assert.equal(findLine(first, 'Vault is not initialized, uses integrated storage'), undefined, 'an empty store: no wait');
  assert.deepEqual(storeFiles(env), ['cks']);
  const keys = env.unsealKeys();
  assert.equal(keys.length, 5);

  // Node 2, joined by now (within seconds of the leader's unseal): it shows
  // itself initialised and sealed, and is unsealed from the store.
  const second = await env.run(['-c', read], { node: node2 });
  assert.equal(second.status, 0, second.stderr);
  assert.equal(findLine(second, 'Init successful'), undefined, second.stderr);
  assert.equal(second.lines.at(-1), 'Secrets at path secret/data/webapp/app/config: [password user]');

  // Node 3 started just now and asked at once: it may still be
  // uninitialised while it joins. The store holds keys and the node is on
  // raft, so the run then waits for it instead of making it a second cluster.
  const node3 = await env.startNode({ join });
  const third = await env.run(['-c', read], { node: node3 });
  assert.equal(third.status, 0, third.stderr);
  for (const run of [second, third]) {
    assert.equal(findLine(run, 'Init successful'), undefined, run.stderr);
    if (findLine(run, 'Vault Status: &{Initialized:false ')) {
      assert.ok(findLine(run, 'Vault is not initialized, uses integrated storage and the key store '), run.stderr);
      assert.ok(findLine(run, 'Vault joined a cluster: &{Initialized:true Sealed:true'), run.stderr);
    }
  }
  assert.equal(third.lines.at(-1), 'Secrets at path secret/data/webapp/app/config: [password user]');

  // One cluster, every node unsealed, one store with the same five keys.
  const seen = await Promise.all([node1, node2, node3].map(observe));
  assert.deepEqual(seen.map((s) => [s.initialized, s.sealed]), [[true, false], [true, false], [true, false]]);
  assert.equal(new Set(seen.map((s) => s.cluster_id)).size, 1, 'one cluster');
  assert.equal(seen.filter((s) => !s.standby).length, 1, 'one active node');
  assert.deepEqual(storeFiles(env), ['cks'], 'no store was replaced');
  assert.deepEqual(env.unsealKeys(), keys);
  const peers = await env.api('GET', 'sys/storage/raft/configuration', { token: await env.rootToken() });
  assert.deepEqual(peers.json.data.config.servers.map((s) => s.node_id).sort(), ['node1', 'node2', 'node3']);

  // The application logs in and reads through any node, standbys included.
  for (const node of [node1, node2, node3]) {
    const again = await env.run(['-c', read], { node });
    assert.equal(again.status, 0, again.stderr);
    assert.equal(findLine(again, 'Successfully initialzed root token generate process'), undefined, 'no root token needed');
    assert.equal(again.lines.at(-1), 'Secrets at path secret/data/webapp/app/config: [password user]');
  }
  const got = await env.api('GET', 'secret/data/webapp/app/config', { token: await env.rootToken() });
  assert.deepEqual(got.json.data, values);
});

test('a node configured to join a leader that is never set up is not initialised when the store holds keys', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t);
  // The leader stays uninitialised; the store in -d holds keys (of the
  // cluster this -d served before).
  const joiner = await env.startNode({ join: { address: env.node.address, caCert: env.node.caCert } });
  const storeDir = path.join(env.vaultDir, 'vdata', 'quorvelstore');
  fs.mkdirSync(storeDir, { recursive: true });
  const store = JSON.stringify([Buffer.alloc(60, 7).toString('base64')]);
  fs.writeFileSync(path.join(storeDir, 'cks'), store, { mode: 0o600 });

  const started = Date.now();
  const refused = await env.run([], { node: joiner });
  assert.equal(refused.status, 1, refused.stderr);
  assert.ok(Date.now() - started >= 30000, 'the node was given its time to join');
  assert.ok(findLine(refused, 'Vault is not initialized, uses integrated storage and the key store '), refused.stderr);
  assert.match(refused.lines.at(-1), /^Not initializing vault: it is still not initialized after 30 s, .* would make a second cluster/);
  assert.equal((await observe(joiner)).initialized, false, 'the node is left as it was');
  assert.equal(fs.readFileSync(path.join(storeDir, 'cks'), 'utf8'), store, 'the store is untouched');
});

// The whole cluster restarted sealed. Node 2, a follower before, unsealed
// first and alone, still names node 1 (active before the restart, sealed
// now) as its active node and passes requests there. The run against it
// waits until the node it names answers its health as the active node,
// which it does once the other nodes are unsealed (by their own runs, or
// here by the test) and elect a leader, instead of ending with node 1's
// 503 or a 500 "local node not active". With OpenBao's default listener,
// which refuses generate-root to a caller without a token, every node
// answers that refusal at once: it tells nothing of an active node.
for (const { listener, allowGenerateRoot } of [
  { listener: 'generate-root open', allowGenerateRoot: true },
  { listener: 'the default listener', allowGenerateRoot: false },
]) {
  test(`3-node cluster (${listener}) restarted sealed, first run against a follower naming the restarted leader, status 0`, async (t) => {
    if (!requireBao(t)) return;
    const env = await RealE2E.create(t, { allowGenerateRoot });
    env.watchSecrets(Object.values(values));
    const node1 = env.node;
    const join = { address: node1.address, caCert: node1.caCert };
    const node2 = await env.startNode({ join, allowGenerateRoot });
    const node3 = await env.startNode({ join, allowGenerateRoot });
    const nodes = [node1, node2, node3];
    for (const [i, node] of nodes.entries()) {
      const run = await env.run(['-c', i === 0 ? write : read], { node });
      assert.equal(run.status, 0, run.stderr);
    }
    assert.equal((await api(node2, 'GET', 'sys/leader')).json.leader_address, node1.address);

    await Promise.all(nodes.map((n) => n.stop()));
    await Promise.all(nodes.map((n) => n.start()));
    const keys = env.unsealKeys();
    const running = env.run(['-c', read], { node: node2, timeoutMs: 120000 });
    const deadline = Date.now() + 30000;
    while ((await observe(node2)).sealed !== false) {
      assert.ok(Date.now() < deadline, 'the run did not unseal node 2');
      await new Promise((r) => setTimeout(r, 100));
    }
    // The stale leader: node 2 names node 1, which is sealed.
    assert.equal((await api(node2, 'GET', 'sys/leader')).json.leader_address, node1.address);
    assert.equal((await observe(node1)).sealed, true);
    if (!allowGenerateRoot) assert.equal((await api(node2, 'GET', 'sys/generate-root/attempt')).status, 405);
    await new Promise((r) => setTimeout(r, 1000));
    for (const node of [node1, node3]) {
      for (const key of keys.slice(0, 3)) await api(node, 'PUT', 'sys/unseal', { body: { key } });
    }

    const first = await running;
    assert.equal(first.status, 0, first.stderr);
    assert.ok(findLine(first, 'Waiting for the unsealed Vault node to become active'), first.stderr);
    assert.doesNotMatch(first.stderr, /local node not active/);
    assert.equal(first.lines.at(-1), 'Secrets at path secret/data/webapp/app/config: [password user]');
    const seen = await Promise.all(nodes.map(observe));
    assert.deepEqual(seen.map((s) => s.sealed), [false, false, false]);
  });
}
