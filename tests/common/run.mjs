// What the end-to-end harnesses share, whichever server they run against:
// the built program and how to run it, its log lines, private namespaces,
// the key store's entries, and the check that no secret reaches the
// program's output.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { createDecipheriv } from 'node:crypto';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const programPath = process.env.SEALKEEP_BIN || path.resolve(here, '../../build/sealkeep');
// The operators' program, built beside the run's.
export const keysProgramPath = process.env.SEALKEEP_KEYS_BIN || path.join(path.dirname(programPath), 'sealkeep-keys');

export const LOG_PREFIX = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;
export const SERVICE_ACCOUNT_DIR = '/run/secrets/kubernetes.io/serviceaccount';

export const clockShiftLibrary = process.env.SEALKEEP_CLOCK_SHIFT_LIB
  || path.resolve(here, '../../build/tests/support/libsk_clock_shift.so');

// The environment of a run whose wall clock is `seconds` ahead
// (tests/support/clock_shift.cc, preloaded; a sanitized build lets it come
// before its own runtime).
export function clockAhead(seconds) {
  if (!fs.existsSync(clockShiftLibrary)) {
    throw new Error(`${clockShiftLibrary} is missing: build the sk_clock_shift target or set SEALKEEP_CLOCK_SHIFT_LIB`);
  }
  return {
    LD_PRELOAD: clockShiftLibrary,
    SEALKEEP_CLOCK_SHIFT: String(seconds),
    ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'verify_asan_link_order=0'].filter(Boolean).join(':'),
  };
}

export function requireProgram(program = programPath) {
  if (!fs.existsSync(program)) {
    throw new Error(`program not found at ${program}: build the sealkeep target or set SEALKEEP_BIN`);
  }
}

// Whether a private mount namespace can be made here, and with which
// `unshare` flags; null when not.
let namespaceCommand;
export function mountNamespace() {
  if (namespaceCommand !== undefined) return namespaceCommand;
  namespaceCommand = null;
  const candidates = process.getuid?.() === 0
    ? [['--mount', '--fork'], ['--user', '--map-root-user', '--mount', '--fork']]
    : [['--user', '--map-root-user', '--mount', '--fork']];
  for (const flags of candidates) {
    const probe = spawnSync('unshare', [...flags, 'sh', '-c', 'mount -t tmpfs tmpfs /run'], { stdio: 'ignore', timeout: 10000 });
    if (probe.status === 0) {
      namespaceCommand = flags;
      break;
    }
  }
  return namespaceCommand;
}

// Strips the date and time that start every log line.
export function logLines(stderr) {
  return stderr.split('\n').filter((l) => l !== '').map((l) => l.replace(LOG_PREFIX, ''));
}

// Whole log messages, without their date and time: a message that spans
// lines (a server's error text does) stays one message.
export function logMessages(stderr) {
  const messages = [];
  for (const line of stderr.split('\n')) {
    if (LOG_PREFIX.test(line) || messages.length === 0) messages.push(line.replace(LOG_PREFIX, ''));
    else messages[messages.length - 1] += `\n${line}`;
  }
  return messages.map((m) => m.replace(/\n+$/, '')).filter((m) => m !== '');
}

// The log line that starts with `prefix`, or undefined.
export function findLine(result, prefix) {
  return result.lines.find((l) => l.startsWith(prefix));
}

// The message that starts with `prefix`, or undefined.
export function findMessage(result, prefix) {
  return logMessages(result.stderr).find((m) => m.startsWith(prefix));
}

// The run's last log message (a fatal line is always the last).
export function lastMessage(result) {
  return logMessages(result.stderr).at(-1) ?? '';
}

// Fields of a "%+v" record line: "Vault Status: &{Initialized:false Sealed:true ...}".
export function recordFields(line) {
  const body = /\{(.*)\}/.exec(line)?.[1] ?? '';
  return Object.fromEntries([...body.matchAll(/(\w+):(\S*)/g)].map((m) => [m[1], m[2]]));
}

export function hasOption(args, name) {
  return args.some((a) => a === `-${name}` || a === `--${name}` || a.startsWith(`-${name}=`) || a.startsWith(`--${name}=`));
}

// The options every run gets unless its arguments name them: -b the server,
// -d the storage directory, -f (only when `kubeCaFile` is given) the
// Kubernetes CA path, a missing file selecting certificate mode.
export function defaultArgs(args, { address, vaultDir, kubeCaFile = null }) {
  const full = [...args];
  if (!hasOption(args, 'b')) full.push('-b', address);
  if (!hasOption(args, 'd')) full.push('-d', vaultDir);
  if (kubeCaFile !== null && !hasOption(args, 'f')) full.push('-f', kubeCaFile);
  return full;
}

// An environment without the variables set to null or undefined.
export function cleanEnv(env) {
  const out = { ...env };
  for (const [name, value] of Object.entries(out)) if (value === null || value === undefined) delete out[name];
  return out;
}

// Runs a program in its own process group; a time-out kills the group.
// With `measure`, the command runs under /usr/bin/time and the result
// carries its peak resident memory (of the largest process of its tree) in KiB.
// `input`, when given, is its standard input (else it has none).
export function execute(command, args, env, timeoutMs, onSpawn = null, measure = false, input = null) {
  let peakFile = null;
  if (measure) {
    peakFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'sealkeep-peak-')), 'peak');
    args = ['-o', peakFile, '-f', '%M', command, ...args];
    command = '/usr/bin/time';
  }
  const peakKiB = () => {
    if (!peakFile) return undefined;
    try {
      return Number(fs.readFileSync(peakFile, 'utf8').trim().split('\n').at(-1));
    } finally {
      fs.rmSync(path.dirname(peakFile), { recursive: true, force: true });
    }
  };
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, stdio: [input === null ? 'ignore' : 'pipe', 'pipe', 'pipe'], detached: true });
    onSpawn?.(child);
    if (input !== null) child.stdin.end(input);
    let stdout = '';
    let stderr = '';
    let timedOut = false;
    child.stdout.setEncoding('utf8').on('data', (c) => { stdout += c; });
    child.stderr.setEncoding('utf8').on('data', (c) => { stderr += c; });
    const timer = setTimeout(() => {
      timedOut = true;
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
    }, timeoutMs);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, timedOut, stdout, stderr, lines: logLines(stderr), peakKiB: peakKiB() });
    });
  });
}

export function keyStorePath(vaultDir) {
  return path.join(vaultDir, 'vdata', 'quorvelstore', 'cks');
}

// The accessors of root tokens a run left valid (the init's, while the
// store keeps it, among them), one a line, beside the key store.
export function leftoverAccessorsPath(vaultDir) {
  return path.join(path.dirname(keyStorePath(vaultDir)), 'unrevoked-root-accessors');
}

// Beside the store, the note of the accessor of the init's root token while
// the store keeps it.
export function keptRootTokenNotePath(vaultDir) {
  return path.join(path.dirname(keyStorePath(vaultDir)), 'kept-root-token-accessor');
}

// The accessors of root tokens noted beside the store (those left valid,
// and the kept initial one), [] without the files.
export function leftoverAccessors(vaultDir) {
  return [leftoverAccessorsPath(vaultDir), keptRootTokenNotePath(vaultDir)].flatMap((file) => {
    try {
      return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean);
    } catch {
      return [];
    }
  });
}

// The keys in the key store below `vaultDir`, for every store key that
// opens them: unseal keys, or recovery keys without their mark.
export function storedUnsealKeys(vaultDir, storeKeys) {
  return storedEntries(vaultDir, storeKeys)
    .filter((text) => !text.startsWith(ROOT_TOKEN_MARK))
    .map((text) => (text.startsWith(RECOVERY_MARK) ? text.slice(RECOVERY_MARK.length) : text));
}

// What a recovery key's entry holds before the key itself.
export const RECOVERY_MARK = 'recovery:';
// The entry that keeps the init's root token until the first setup is complete.
export const ROOT_TOKEN_MARK = 'root-token:';

// The init's root token while the key store keeps it, else null.
export function storedRootToken(vaultDir, storeKeys) {
  const entry = storedEntries(vaultDir, storeKeys).find((text) => text.startsWith(ROOT_TOKEN_MARK));
  return entry ? entry.slice(ROOT_TOKEN_MARK.length) : null;
}

// The decrypted texts of the key store's entries, as they are.
export function storedEntries(vaultDir, storeKeys) {
  let text;
  try {
    const store = keyStorePath(vaultDir);
    // A test may put a FIFO there, whose read would never end.
    if (!fs.statSync(store).isFile()) return [];
    text = fs.readFileSync(store, 'utf8');
  } catch {
    return [];
  }
  return storeTextEntries(text, storeKeys);
}

// The decrypted texts of the entries of a key store's text (a file's, or a
// Kubernetes Secret's "cks"), for every store key that opens them.
export function storeTextEntries(text, storeKeys) {
  let entries;
  try {
    entries = JSON.parse(text) ?? [];
  } catch {
    return [];
  }
  const keys = [];
  for (const storeKey of storeKeys) {
    for (const entry of entries) {
      try {
        const raw = Buffer.from(entry, 'base64');
        const decipher = createDecipheriv('aes-256-gcm', Buffer.from(storeKey, 'base64'), raw.subarray(0, 12));
        decipher.setAuthTag(raw.subarray(raw.length - 16));
        keys.push(Buffer.concat([decipher.update(raw.subarray(12, raw.length - 16)), decipher.final()]).toString());
      } catch { /* another key, or not an entry */ }
    }
  }
  return keys;
}

export function storeKeyFromFile(file) {
  try {
    // A FIFO or a device given as the key file would hang this read.
    if (!file || !fs.statSync(file).isFile() || fs.statSync(file).size > 65536) return undefined;
    return fs.readFileSync(file, 'utf8').trim();
  } catch {
    return undefined;
  }
}

// The store keys a run used: the test's own and whatever its environment gave.
export function runStoreKeys(ownKey, env) {
  return [ownKey, env.SEALKEEP_STORE_KEY, storeKeyFromFile(env.SEALKEEP_STORE_KEY_FILE)].filter(Boolean);
}

// Values no run of the program may print, and the outputs to check for them.
export class SecretWatch {
  constructor(patterns = []) {
    this.secrets = new Set();
    this.outputs = [];
    // Shapes of secrets the test cannot know one by one (tokens a server
    // handed out to the program only).
    this.patterns = patterns;
  }

  // Short values would match innocent text by chance.
  add(...values) {
    for (const v of values.flat()) if (typeof v === 'string' && v.length >= 8) this.secrets.add(v);
  }

  output(text) {
    this.outputs.push(text);
  }

  assertClean() {
    for (const output of this.outputs) {
      for (const secret of this.secrets) {
        if (output.includes(secret)) throw new Error(`a secret reached the program's output:\n${output}`);
      }
      for (const pattern of this.patterns) {
        const found = pattern.exec(output);
        if (found) throw new Error(`text shaped like a secret (${pattern}) reached the program's output:\n${output}`);
      }
    }
  }
}
