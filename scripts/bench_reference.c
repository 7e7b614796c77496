/* The floor a steady-state sealkeep read is measured against: the same four
 * requests (health, certificate login, the engine's version, the read) with
 * libcurl and nothing else. Two TLS connections, as the tool has: the login
 * presents the client certificate on a connection of its own; the three
 * other requests share one. No retries, no checks beyond the status, no
 * logging: whatever the tool spends above this is its own.
 *
 *   bench_reference ADDRESS CA_FILE LOCAL_CA CLIENT_CERT CLIENT_KEY SECRET_PATH
 */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct body {
  char *data;
  size_t size;
};

static size_t collect(char *chunk, size_t size, size_t count, void *out) {
  struct body *b = out;
  size_t n = size * count;
  char *grown = realloc(b->data, b->size + n + 1);
  if (!grown) return 0;
  memcpy(grown + b->size, chunk, n);
  b->size += n;
  grown[b->size] = '\0';
  b->data = grown;
  return n;
}

static int perform(CURL *curl, const char *url, struct body *b) {
  b->size = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, b);
  if (curl_easy_perform(curl) != CURLE_OK) return 0;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status < 300;
}

int main(int argc, char **argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s ADDRESS CA_FILE LOCAL_CA CLIENT_CERT CLIENT_KEY SECRET_PATH\n", argv[0]);
    return 2;
  }
  const char *address = argv[1], *path = argv[6];
  char url[4096], header[512];
  struct body b = {0};
  curl_global_init(CURL_GLOBAL_DEFAULT);

  CURL *run = curl_easy_init();
  curl_easy_setopt(run, CURLOPT_CAINFO, argv[2]);
  snprintf(url, sizeof url, "%s/v1/sys/health", address);
  if (!perform(run, url, &b)) return 1;

  CURL *login = curl_easy_init();
  curl_easy_setopt(login, CURLOPT_CAINFO, argv[3]);
  curl_easy_setopt(login, CURLOPT_SSLCERT, argv[4]);
  curl_easy_setopt(login, CURLOPT_SSLKEY, argv[5]);
  curl_easy_setopt(login, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(login, CURLOPT_POSTFIELDS, "{}");
  snprintf(url, sizeof url, "%s/v1/auth/cert/login", address);
  if (!perform(login, url, &b)) return 1;
  const char *at = strstr(b.data, "\"client_token\":\"");
  if (!at) return 1;
  at += strlen("\"client_token\":\"");
  const char *end = strchr(at, '"');
  if (!end || end - at > 400) return 1;
  snprintf(header, sizeof header, "X-Vault-Token: %.*s", (int)(end - at), at);
  curl_easy_cleanup(login);

  struct curl_slist *headers = curl_slist_append(NULL, header);
  curl_easy_setopt(run, CURLOPT_HTTPHEADER, headers);
  snprintf(url, sizeof url, "%s/v1/sys/internal/ui/mounts/%s", address, path);
  if (!perform(run, url, &b)) return 1;
  snprintf(url, sizeof url, "%s/v1/%s", address, path);
  if (!perform(run, url, &b)) return 1;

  curl_slist_free_all(headers);
  curl_easy_cleanup(run);
  free(b.data);
  curl_global_cleanup();
  return 0;
}
