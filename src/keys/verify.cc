/*
 * Reports what the opened store holds and, with -b, whether its key count and kind fit that
 * server's seal status. The command exits 1 when the store is incomplete, when the server cannot
 * be queried, or when the keys do not fit.
 */
#include "keys/keys_tool.h"

#include "base/log.h"
#include "keys/opened_store.h"
#include "keys/server_fit.h"

namespace sealkeep::keys {

Outcome verifyKeys(const KeysRequest& request) {
  std::optional<OpenedStore> opened = openStore(storeConfig(request));
  if (!opened) return {1};
  const seal::StoredKeys& stored = opened->stored;
  Outcome outcome{.status = opened->complete ? 0 : 1};
  outcome.out = capitalized(opened->name) + " opens with the store key: it holds " +
                keysText(stored.keys.size(), stored.kind) +
                (stored.rootToken.empty() ? " and no root token"
                                          : ", and the init's root token (kept until the first setup is complete)") +
                ".\n";
  // Without -b, the command stops after the store's line.
  if (request.b.empty()) return outcome;

  std::optional<ServerSeal> server = serverSeal(request.b);
  // A server that cannot be queried discards the store's line too, leaving no output and status 1.
  if (!server) return {1};
  const ServerFit fit = keysFitServer(stored.keys.size(), stored.kind, server->status);
  outcome.out += capitalized(server->description) + ".\nThe store's keys: " + fit.finding + ".\n";
  // The finding is printed whether or not the keys fit. Only the status tells the two apart.
  if (!fit.fits) outcome.status = 1;
  return outcome;
}

}  // namespace sealkeep::keys
