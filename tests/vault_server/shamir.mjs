// Shamir secret sharing over GF(2^8) with the AES polynomial (0x11b). Each
// share is the polynomial values for every secret byte followed by the share's
// x-coordinate, a distinct non-zero random byte, as a real server lays it out.
import { randomBytes, randomInt } from 'node:crypto';

function mul(a, b) {
  let product = 0;
  while (b > 0) {
    if (b & 1) product ^= a;
    a <<= 1;
    if (a & 0x100) a ^= 0x11b;
    b >>= 1;
  }
  return product;
}

function inverse(a) {
  // a^254 = a^-1 in GF(2^8)
  let result = 1;
  let base = a;
  for (let e = 254; e > 0; e >>= 1) {
    if (e & 1) result = mul(result, base);
    base = mul(base, base);
  }
  return result;
}

function div(a, b) {
  if (b === 0) throw new RangeError('divide by zero');
  return mul(a, inverse(b));
}

function evaluate(coefficients, x) {
  // Horner's rule, highest degree first.
  let y = 0;
  for (let i = coefficients.length - 1; i >= 0; i--) y = mul(y, x) ^ coefficients[i];
  return y;
}

function distinctXs(count) {
  const xs = Array.from({ length: 255 }, (_, i) => i + 1);
  for (let i = xs.length - 1; i > 0; i--) {
    const j = randomInt(i + 1);
    [xs[i], xs[j]] = [xs[j], xs[i]];
  }
  return xs.slice(0, count);
}

export function split(secret, shares, threshold) {
  if (threshold < 2 || shares < threshold || shares > 255) throw new RangeError('invalid share parameters');
  const xs = distinctXs(shares);
  const out = xs.map((x) => {
    const share = Buffer.alloc(secret.length + 1);
    share[secret.length] = x;
    return share;
  });
  for (let b = 0; b < secret.length; b++) {
    const coefficients = [secret[b], ...randomBytes(threshold - 1)];
    xs.forEach((x, i) => { out[i][b] = evaluate(coefficients, x); });
  }
  return out;
}

// Lagrange interpolation at x = 0. Gives a wrong secret, not an error, when
// the parts come from different splits or are fewer than the threshold.
export function combine(parts) {
  if (parts.length < 2) throw new RangeError('less than two parts cannot be used to reconstruct the secret');
  const length = parts[0].length;
  if (length < 2 || parts.some((p) => p.length !== length)) throw new RangeError('all parts must be the same length');
  const xs = parts.map((p) => p[length - 1]);
  if (new Set(xs).size !== xs.length) throw new RangeError('duplicate part detected');
  const secret = Buffer.alloc(length - 1);
  for (let b = 0; b < length - 1; b++) {
    let value = 0;
    for (let i = 0; i < parts.length; i++) {
      let basis = 1;
      for (let j = 0; j < parts.length; j++) {
        if (i !== j) basis = mul(basis, div(xs[j], xs[i] ^ xs[j]));
      }
      value ^= mul(parts[i][b], basis);
    }
    secret[b] = value;
  }
  return secret;
}
