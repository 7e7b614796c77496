// X.509 helpers for the cert auth method, with the rules of the Go library a
// real server verifies certificates with: which PEM blocks count, extended
// key usage, validity messages, and the key identifiers Node does not expose.
import { X509Certificate } from 'node:crypto';

export const CLIENT_AUTH = '1.3.6.1.5.5.7.3.2';
const ANY_USAGE = '2.5.29.37.0';

// The extended key usages Go knows by name; others count as "unknown".
const KNOWN_USAGES = new Set([
  ANY_USAGE, '1.3.6.1.5.5.7.3.1', CLIENT_AUTH, '1.3.6.1.5.5.7.3.3', '1.3.6.1.5.5.7.3.4',
  '1.3.6.1.5.5.7.3.5', '1.3.6.1.5.5.7.3.6', '1.3.6.1.5.5.7.3.7', '1.3.6.1.5.5.7.3.8',
  '1.3.6.1.5.5.7.3.9', '1.3.6.1.4.1.311.10.3.3', '2.16.840.1.113730.4.1',
  '1.3.6.1.4.1.311.2.1.22', '1.3.6.1.4.1.311.61.1.1',
]);

// Certificates of a PEM text. Blocks of another type, with headers, or that
// do not parse are skipped, as a real server skips them.
export function pemCertificates(text) {
  const blocks = String(text).matchAll(/-----BEGIN ((?:TRUSTED )?CERTIFICATE)-----\r?\n([\s\S]*?)-----END \1-----/g);
  const certs = [];
  for (const [, , body] of blocks) {
    if (body.includes(':')) continue; // RFC 1421 headers
    try {
      certs.push(new X509Certificate(Buffer.from(body.replace(/\s+/g, ''), 'base64')));
    } catch {
      // not a certificate
    }
  }
  return certs;
}

function usages(cert) {
  return cert.keyUsage ?? []; // Node names the extended key usage OIDs "keyUsage"
}

// A role's non-CA certificate naming usages, none of them client auth, is refused.
export function refusedForRole(cert) {
  if (cert.ca) return false;
  const known = usages(cert).filter((oid) => KNOWN_USAGES.has(oid));
  return known.length > 0 && !known.includes(CLIENT_AUTH) && !known.includes(ANY_USAGE);
}

// Whether every certificate of a chain that names usages allows client auth.
export function chainAllowsClientAuth(chain) {
  return chain.every((cert) => {
    const list = usages(cert);
    return list.length === 0 || list.includes(CLIENT_AUTH) || list.includes(ANY_USAGE);
  });
}

const rfc3339 = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');

// Go's text for a certificate outside its validity at `now`, or null.
export function validityError(cert, now) {
  const from = Date.parse(cert.validFrom);
  const to = Date.parse(cert.validTo);
  if (now < from) return `x509: certificate has expired or is not yet valid: current time ${rfc3339(now)} is before ${rfc3339(from)}`;
  if (now > to) return `x509: certificate has expired or is not yet valid: current time ${rfc3339(now)} is after ${rfc3339(to)}`;
  return null;
}

export function commonName(cert) {
  const names = [...cert.subject.matchAll(/^CN=(.*)$/gm)];
  return names.at(-1)?.[1] ?? '';
}

// A "*" matches any run of characters, nothing else is special.
export function globMatch(pattern, text) {
  const body = pattern.split('*').map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('.*');
  return new RegExp(`^${body}$`, 's').test(text);
}

// DER tag-length-value at `at`: {tag, start, end} of its contents.
function tlv(der, at) {
  let length = der[at + 1];
  let start = at + 2;
  if (length & 0x80) {
    const bytes = length & 0x7f;
    length = 0;
    for (let i = 0; i < bytes; i++) length = length * 256 + der[start + i];
    start += bytes;
  }
  return { tag: der[at], start, end: start + length };
}

function children(der, node) {
  const out = [];
  for (let at = node.start; at < node.end;) {
    const child = tlv(der, at);
    out.push(child);
    at = child.end;
  }
  return out;
}

const SUBJECT_KEY_ID = '551d0e'; // 2.5.29.14
const AUTHORITY_KEY_ID = '551d23'; // 2.5.29.35

// The subject and authority key identifiers (empty when absent).
export function keyIdentifiers(cert) {
  const der = cert.raw;
  const ids = { subject: Buffer.alloc(0), authority: Buffer.alloc(0) };
  const tbs = children(der, tlv(der, 0))[0];
  const extensions = children(der, tbs).find((n) => n.tag === 0xa3);
  if (!extensions) return ids;
  for (const ext of children(der, children(der, extensions)[0])) {
    const parts = children(der, ext);
    const oid = der.subarray(parts[0].start, parts[0].end).toString('hex');
    const value = tlv(der, parts.at(-1).start);
    if (oid === SUBJECT_KEY_ID) ids.subject = der.subarray(value.start, value.end);
    if (oid === AUTHORITY_KEY_ID) {
      const key = children(der, value).find((n) => n.tag === 0x80);
      if (key) ids.authority = der.subarray(key.start, key.end);
    }
  }
  return ids;
}

// "ab:cd:..." as a real server prints key identifiers.
export function hexColon(bytes) {
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join(':');
}
