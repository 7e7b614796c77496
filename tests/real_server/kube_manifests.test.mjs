// The manifests of deploy/kubernetes: valid for Kubernetes 1.37 offline
// (kubernetes-validate --strict, which refuses unknown fields), accepted by
// a real API server (server-side dry run) in a namespace that enforces the
// restricted Pod Security level, the three pods that run sealkeep alike,
// and the account's rights exactly the key-store Secret and TokenReview.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { kubeBinaries, kubeUnavailable, requireKube, startKubeApiServer } from './kube_apiserver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const deployDir = path.join(repo, 'deploy', 'kubernetes');
const example = path.join(deployDir, 'example', 'webapp-deployment.yaml');
const validator = path.join(path.dirname(kubeBinaries.kubectl), 'kubernetes-validate');
// The one account the Vault role lets log in.
const NAMESPACE = 'default';
const ACCOUNT = `system:serviceaccount:${NAMESPACE}:default`;
const version = /project\(sealkeep VERSION (\S+)/.exec(fs.readFileSync(path.join(repo, 'CMakeLists.txt'), 'utf8'))[1];

function manifests(dir = deployDir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const file = path.join(dir, e.name);
    if (e.isDirectory()) return manifests(file);
    return /\.ya?ml$/.test(e.name) && e.name !== 'kustomization.yaml' ? [file] : [];
  }).sort();
}

function run(file, args) {
  const r = spawnSync(file, args, { encoding: 'utf8', timeout: 60000 });
  return { status: r.status, stdout: r.stdout ?? '', out: `${r.stdout ?? ''}${r.stderr ?? ''}${r.error ? String(r.error) : ''}` };
}

test('every manifest, and the kustomization as built, passes kubernetes-validate --strict for Kubernetes 1.37', (t) => {
  if (!requireKube(t)) return;
  const files = manifests();
  assert.deepEqual(files.map((f) => path.relative(deployDir, f)),
    ['cronjob.yaml', 'example/webapp-deployment.yaml', 'job.yaml', 'rbac.yaml']);
  // And what kustomize makes of them: the namespace and the image filled in.
  const built = run(kubeBinaries.kubectl, ['kustomize', deployDir]);
  assert.equal(built.status, 0, built.out);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'sealkeep-kustomize-'));
  try {
    const builtFile = path.join(work, 'kustomize-build.yaml');
    fs.writeFileSync(builtFile, built.stdout);
    const r = run(validator, ['--strict', '--kubernetes-version', '1.37', ...files, builtFile]);
    assert.equal(r.status, 0, r.out);
    // Each file was looked at, every resource in it passed.
    for (const file of [...files, builtFile]) assert.ok(r.out.includes(`${file} passed`), `${file} in:\n${r.out}`);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});

let cluster;
before(async () => {
  if (kubeUnavailable()) return;
  cluster = await startKubeApiServer();
  // Pod Security's restricted level, enforced: a pod template that breaks
  // it draws a warning from the dry run (and its pods would be refused).
  cluster.apply([{
    apiVersion: 'v1',
    kind: 'Namespace',
    metadata: {
      name: NAMESPACE,
      labels: { 'pod-security.kubernetes.io/enforce': 'restricted', 'pod-security.kubernetes.io/warn': 'restricted' },
    },
  }]);
});
after(async () => {
  await cluster?.stop();
});

// The pod template of a Job, a CronJob or a Deployment, and its sealkeep container.
function sealkeepPod(object) {
  const template = object.kind === 'CronJob' ? object.spec.jobTemplate.spec.template : object.spec.template;
  const spec = template.spec;
  const container = [...(spec.initContainers ?? []), ...spec.containers].find((c) => c.name === 'sealkeep');
  return { spec, container };
}

test('the manifests apply to a real API server (dry run) under the restricted Pod Security level; every pod runs sealkeep alike', (t) => {
  if (!requireKube(t)) return;
  const applied = cluster.kubectl(['apply', '--dry-run=server', '-k', deployDir, '-o', 'json']);
  const exampleApplied = cluster.kubectl(['apply', '--dry-run=server', '-n', NAMESPACE, '-f', example, '-o', 'json']);
  for (const r of [applied, exampleApplied]) assert.doesNotMatch(r.stderr, /Warning|violate/i, r.stderr);
  const objects = [...JSON.parse(applied.stdout).items, JSON.parse(exampleApplied.stdout)];
  const byKind = Object.fromEntries(objects.map((o) => [o.kind, o]));
  assert.deepEqual(Object.keys(byKind).sort(), ['ClusterRoleBinding', 'CronJob', 'Deployment', 'Job', 'Role', 'RoleBinding']);
  for (const o of objects) if (o.kind !== 'ClusterRoleBinding') assert.equal(o.metadata.namespace, NAMESPACE, `${o.kind} ${o.metadata.name}`);

  assert.equal(byKind.CronJob.spec.schedule, '*/5 * * * *');
  assert.equal(byKind.CronJob.spec.concurrencyPolicy, 'Forbid');

  const pods = ['Job', 'CronJob', 'Deployment'].map((kind) => ({ kind, ...sealkeepPod(byKind[kind]) }));
  for (const { kind, spec, container } of pods) {
    const where = `${kind}: `;
    assert.ok(container, `${where}no sealkeep container`);
    assert.equal(container.image, `sealkeep:${version}`, `${where}the image is the project's version`);
    assert.deepEqual(container.args, ['-b', 'https://vault.vault.svc:8200', '-s', 'sealkeep-keys', '-d', '/var/lib/sealkeep'], where);
    assert.equal(spec.serviceAccountName, 'default', where);
    assert.equal(spec.automountServiceAccountToken, true, where);
    assert.equal(spec.securityContext.runAsNonRoot, true, where);
    assert.equal(spec.securityContext.runAsUser, 65532, where);
    assert.equal(spec.securityContext.seccompProfile.type, 'RuntimeDefault', where);
    assert.equal(container.securityContext.readOnlyRootFilesystem, true, where);
    assert.equal(container.securityContext.allowPrivilegeEscalation, false, where);
    assert.deepEqual(container.securityContext.capabilities.drop, ['ALL'], where);

    // The store key: a file of the mounted Secret sealkeep-store-key.
    const volumeAt = (file) => {
      const mount = container.volumeMounts.find((m) => file === m.mountPath || file.startsWith(`${m.mountPath}/`));
      return mount && spec.volumes.find((v) => v.name === mount.name);
    };
    const keyFile = container.env.find((e) => e.name === 'SEALKEEP_STORE_KEY_FILE')?.value;
    assert.ok(keyFile, `${where}SEALKEEP_STORE_KEY_FILE`);
    assert.equal(container.env.some((e) => e.name === 'SEALKEEP_STORE_KEY'), false, `${where}the key itself in the environment`);
    assert.equal(volumeAt(keyFile)?.secret?.secretName, 'sealkeep-store-key', `${where}${keyFile} comes from the Secret`);
    assert.ok(volumeAt('/var/lib/sealkeep')?.emptyDir, `${where}the storage directory is an emptyDir`);
    // Every other path the container writes is read-only: only -d is writable.
    for (const m of container.volumeMounts) if (m.mountPath !== '/var/lib/sealkeep') assert.equal(m.readOnly, true, `${where}${m.mountPath}`);
  }
  // One pod, three places: they must not drift apart.
  for (const other of pods.slice(1)) {
    assert.deepEqual(other.container, pods[0].container, `${other.kind}'s sealkeep container differs from the Job's`);
    assert.deepEqual(other.spec.volumes, pods[0].spec.volumes, `${other.kind}'s volumes differ from the Job's`);
    assert.deepEqual(other.spec.securityContext, pods[0].spec.securityContext, `${other.kind}'s pod security differs from the Job's`);
  }
});

test('the account may create Secrets, read and replace only sealkeep-keys, and review tokens; nothing more', (t) => {
  if (!requireKube(t)) return;
  cluster.kubectl(['apply', '-k', deployDir]);
  // [verb, resource, namespace, answer]
  const cases = [
    ['create', 'secrets', NAMESPACE, 'yes'],
    ['get', 'secrets/sealkeep-keys', NAMESPACE, 'yes'],
    ['update', 'secrets/sealkeep-keys', NAMESPACE, 'yes'],
    ['create', 'tokenreviews.authentication.k8s.io', NAMESPACE, 'yes'],
    ['patch', 'secrets/sealkeep-keys', NAMESPACE, 'no'],
    ['delete', 'secrets/sealkeep-keys', NAMESPACE, 'no'],
    ['get', 'secrets/sealkeep-store-key', NAMESPACE, 'no'],
    ['get', 'secrets/webapp-db', NAMESPACE, 'no'],
    ['list', 'secrets', NAMESPACE, 'no'],
    ['watch', 'secrets', NAMESPACE, 'no'],
    ['get', 'secrets/sealkeep-keys', 'kube-system', 'no'],
    ['create', 'secrets', 'kube-system', 'no'],
    ['get', 'pods', NAMESPACE, 'no'],
    ['create', 'pods', NAMESPACE, 'no'],
  ];
  const name = ([verb, resource, namespace]) => `${verb} ${resource} -n ${namespace}`;
  const answers = Object.fromEntries(cases.map((c) => [name(c),
    cluster.kubectl(['auth', 'can-i', c[0], c[1], '-n', c[2], `--as=${ACCOUNT}`], { check: false }).stdout.trim()]));
  assert.deepEqual(answers, Object.fromEntries(cases.map((c) => [name(c), c[3]])));
});
