// For a server started by another process: stop it on SIGTERM or SIGINT,
// and when the parent dies, which closes the pipe on our standard input.
// Stdin that is a terminal or /dev/null (a background job) is no lifeline
// and is ignored.
import fs from 'node:fs';

export function stopWithParent(stop) {
  let stopping = false;
  async function shutdown() {
    if (stopping) return;
    stopping = true;
    await stop();
    process.exit(0);
  }
  process.on('SIGTERM', shutdown);
  process.on('SIGINT', shutdown);
  const stdin = fs.fstatSync(0);
  if (stdin.isFIFO() || stdin.isSocket()) {
    process.stdin.on('end', shutdown);
    process.stdin.on('close', shutdown);
    process.stdin.resume();
  }
}
