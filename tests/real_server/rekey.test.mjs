// A server rekeyed behind the key store's back (sys/rekey, with the stored
// keys), then restarted sealed: the store's keys are no longer its own.
// The run sends them until the server refuses them, or takes them all and
// stays sealed, resets the server's unseal progress so that none of them
// counts towards the next round, and ends with one line saying so. The
// server's new keys still unseal it afterwards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RealE2E, findLine, lastMessage, logMessages, requireBao } from './harness.mjs';

const read = JSON.stringify({ path: 'app/config' });

// Rekeyed to the same shares and threshold, the third stored key combines
// into no key of the server's and is refused; rekeyed to six shares of
// which six unseal, the five stored keys are all taken and leave it sealed.
const cases = [
  { name: '5 shares, 3 to unseal', shares: 5, threshold: 3 },
  { name: '6 shares, 6 to unseal', shares: 6, threshold: 6 },
];

for (const { name, shares, threshold } of cases) {
  test(`a server rekeyed (${name}) and restarted: one line, and its unseal progress reset`, async (t) => {
    if (!requireBao(t)) return;
    const env = await RealE2E.create(t, { allowRekey: true });
    const first = await env.run(['-c', JSON.stringify({ path: 'app/config', data: { k: 'rekeyed' } })]);
    assert.equal(first.status, 0, first.stderr);
    const stored = env.unsealKeys();
    assert.equal(stored.length, 5);

    const token = await env.rootToken();
    const init = await env.api('PUT', 'sys/rekey/init', { token, body: { secret_shares: shares, secret_threshold: threshold } });
    assert.equal(init.status, 200, init.text);
    let fresh;
    for (const key of stored.slice(0, 3)) {
      const update = await env.api('PUT', 'sys/rekey/update', { token, body: { key, nonce: init.json.nonce } });
      assert.equal(update.status, 200, update.text);
      if (update.json.complete) fresh = update.json.keys_base64;
    }
    assert.equal(fresh?.length, shares, 'the rekey completed');
    env.watchSecrets(fresh);
    await env.node.restart();

    const run = await env.run(['-c', read]);
    assert.equal(run.status, 1, run.stderr);
    assert.equal(findLine(run, 'Unseal error: '), undefined, run.stderr);
    const messages = logMessages(run.stderr);
    assert.equal(messages.length, 2, run.stderr);
    assert.match(messages[0], /^Vault Status: &\{Initialized:true Sealed:true /);
    assert.match(lastMessage(run), /^Failed to unseal vault: the unseal keys in the key store \S+cks are not this server's \(it was rekeyed, or they are another server's\): vault /);
    const status = (await env.api('GET', 'sys/seal-status')).json;
    assert.deepEqual([status.sealed, status.progress, status.t], [true, 0, threshold]);
    assert.deepEqual(env.unsealKeys(), stored, 'the store is left as it was');

    // The server's own keys, given with -u, unseal it as ever.
    const given = await env.run(['-u', fresh.slice(0, threshold).join(' '), '-c', read]);
    assert.equal(given.status, 0, given.stderr);
    assert.equal(given.lines.at(-1), 'Secrets at path secret/data/webapp/app/config: [k]');
  });
}
