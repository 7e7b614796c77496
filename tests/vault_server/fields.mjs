// Field parsing with the leniency of a real server: booleans and numbers may
// arrive as strings, lists as comma-separated strings, durations as "24h".
import { badRequest } from './reply.mjs';

const TRUE = new Set(['1', 't', 'T', 'TRUE', 'true', 'True']);
const FALSE = new Set(['0', 'f', 'F', 'FALSE', 'false', 'False']);

export function parseBool(value, field) {
  if (typeof value === 'boolean') return value;
  if (typeof value === 'number') return value !== 0;
  if (typeof value === 'string') {
    if (TRUE.has(value)) return true;
    if (FALSE.has(value)) return false;
  }
  throw badRequest(`error converting input ${JSON.stringify(value)} for field "${field}": invalid syntax`);
}

export function parseList(value, field) {
  if (value === undefined || value === null) return [];
  if (Array.isArray(value)) return value.map(String);
  if (typeof value === 'string') return value.split(',').map((s) => s.trim()).filter((s) => s !== '');
  throw badRequest(`error converting input ${JSON.stringify(value)} for field "${field}"`);
}

const UNITS = { ns: 1e-9, us: 1e-6, 'µs': 1e-6, ms: 1e-3, s: 1, m: 60, h: 3600, d: 86400 };

// Seconds from "24h", "1h30m", "90s", "3600" or a number.
export function parseDuration(value, field) {
  if (value === undefined || value === null || value === '') return 0;
  if (typeof value === 'number') return Math.trunc(value);
  if (typeof value === 'string') {
    if (/^\d+$/.test(value)) return Number(value);
    const re = /(\d+(?:\.\d+)?)(ns|us|µs|ms|s|m|h|d)/y;
    let total = 0;
    let matched = 0;
    let m;
    while ((m = re.exec(value)) !== null) {
      total += Number(m[1]) * UNITS[m[2]];
      matched = re.lastIndex;
    }
    if (matched === value.length && matched > 0) return Math.trunc(total);
  }
  throw badRequest(`error converting input ${JSON.stringify(value)} for field "${field}": time: invalid duration`);
}
