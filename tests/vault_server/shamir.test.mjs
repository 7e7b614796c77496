import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { split, combine } from './shamir.mjs';

function subsets(items, size) {
  if (size === 0) return [[]];
  if (items.length < size) return [];
  const [first, ...rest] = items;
  return [...subsets(rest, size - 1).map((s) => [first, ...s]), ...subsets(rest, size)];
}

test('any t of n shares recombine the secret, t-1 shares do not', () => {
  for (const [n, t] of [[2, 2], [5, 3], [6, 6], [10, 4]]) {
    const secret = randomBytes(32);
    const shares = split(secret, n, t);
    assert.equal(shares.length, n);
    for (const share of shares) assert.equal(share.length, 33);
    assert.equal(new Set(shares.map((s) => s[32])).size, n, 'x-coordinates are distinct');
    assert.ok(shares.every((s) => s[32] !== 0), 'x-coordinates are non-zero');
    for (const subset of subsets(shares, t)) {
      assert.deepEqual(combine(subset.reverse()), secret, `${t} of ${n}`);
    }
    for (const subset of subsets(shares, t - 1).filter((s) => s.length >= 2)) {
      assert.notDeepEqual(combine(subset), secret, `${t - 1} of ${n} must not reveal the secret`);
    }
  }
});

test('combine refuses duplicates, single parts and mixed lengths', () => {
  const shares = split(randomBytes(16), 3, 2);
  assert.throws(() => combine([shares[0], shares[0]]), /duplicate part/);
  assert.throws(() => combine([shares[0]]), /less than two parts/);
  assert.throws(() => combine([shares[0], shares[1].subarray(1)]), /same length/);
});
