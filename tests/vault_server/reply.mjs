// Answers in the shapes a real Vault server uses: a JSON envelope for data,
// 204 for writes without a result, and {"errors":[...]} for failures.
import { randomUUID } from 'node:crypto';
import { stringify } from './rawjson.mjs';

export const VERSION = '1.17.2';
export const BUILD_DATE = '2024-07-05T15:19:12Z';

const JSON_HEADERS = { 'content-type': 'application/json', 'cache-control': 'no-store' };

// A real server's JSON encoder writes <, >, & and the line and paragraph
// separators as escapes, and ends the document with a line break. Those
// characters only ever appear inside strings, so the finished text can be
// rewritten as a whole (raw secret text included).
export function goJsonText(text) {
  return `${text.replace(/[<>&\u2028\u2029]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`)}\n`;
}

// A bare JSON document (health, seal status, init ...), not wrapped in an envelope.
export function json(status, body, headers = {}) {
  return { status, headers: { ...JSON_HEADERS, ...headers }, body: goJsonText(stringify(body)) };
}

export function envelope(data, extra = {}) {
  return json(200, {
    request_id: randomUUID(),
    lease_id: '',
    renewable: false,
    lease_duration: 0,
    data,
    wrap_info: null,
    warnings: null,
    auth: null,
    mount_type: '',
    ...extra,
  });
}

export function noContent() {
  return { status: 204, headers: { ...JSON_HEADERS }, body: '' };
}

export function errors(status, ...messages) {
  return json(status, { errors: messages });
}

// A read that found nothing: a real server answers 404 with an empty list.
export function notFound() {
  return errors(404);
}

// A request without a usable token (none, unknown, expired, revoked) is
// refused with the bare phrase; a valid token that lacks the right gets the
// ACL's multi-error text.
export function permissionDenied(token = null) {
  return errors(403, token ? '1 error occurred:\n\t* permission denied\n\n' : 'permission denied');
}

export function sealedError() {
  return errors(503, 'Vault is sealed');
}

export function noHandler(path) {
  return errors(404, `no handler for route "${path}". route entry not found.`);
}

// Thrown by handlers to answer with an error without threading it through.
export class ApiError extends Error {
  constructor(status, ...messages) {
    super(messages.join('; '));
    this.response = errors(status, ...messages);
  }
}

export function badRequest(message) {
  return new ApiError(400, message);
}
