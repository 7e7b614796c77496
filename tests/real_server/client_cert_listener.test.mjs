// A listener that demands a client certificate in the TLS handshake
// (tls_require_and_verify_client_cert): each refusal is named for what it
// means, the same words on every run, and a run with the operator's pair
// in VAULT_CLIENT_CERT and VAULT_CLIENT_KEY goes through, the certificate
// login included.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { issueCertificate } from '../vault_server/tls.mjs';
import { RealE2E, lastMessage, requireBao } from './harness.mjs';

test('a listener that requires client certificates: refusals named, then a run with the operator\'s pair', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t, { requireClientCert: true });
  const health = `Failed to get Vault health: Get "${env.node.address}/v1/sys/health?`;

  const refusals = [
    [{}, 'the server requires a client certificate: set VAULT_CLIENT_CERT and VAULT_CLIENT_KEY'],
    [(() => {
      const own = issueCertificate({ dir: env.tmp, name: 'self-signed', caCert: null });
      return { VAULT_CLIENT_CERT: own.cert, VAULT_CLIENT_KEY: own.key };
    })(), 'the server does not trust the client certificate of VAULT_CLIENT_CERT (its CA is unknown to the server)'],
  ];
  for (const [clientEnv, meaning] of refusals) {
    for (let run = 0; run < 3; run++) {
      const refused = await env.run([], { env: clientEnv });
      assert.equal(refused.status, 1, refused.stderr);
      const last = lastMessage(refused);
      assert.ok(last.startsWith(health) && last.endsWith(`": ${meaning}`), `run ${run + 1}: ${last}`);
    }
  }

  const pair = { VAULT_CLIENT_CERT: env.node.clientCert, VAULT_CLIENT_KEY: env.node.clientKey };
  const first = await env.run([], { env: pair });
  assert.equal(first.status, 0, first.stderr);
  const again = await env.run([], { env: pair });
  assert.equal(again.status, 0, again.stderr);
});
