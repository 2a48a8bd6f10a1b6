/* A plain C caller of the installed core library. argv[1]: a fresh data
 * directory; argv[2]: file that receives the snapshot reply. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tvx_client.h>

/* Mismatches are counted rather than ending the run, so one run can report several; main turns a
   non-zero count into exit code 1. */
static int failures = 0;

/* Takes ownership of `got`: the reply is compared, printed on a mismatch and then freed, so
   callers pass the result of an invoke straight in and must not use it afterwards. */
static void expect_text(const char* what, char* got, const char* want) {
  if (got == NULL || strcmp(got, want) != 0) {
    fprintf(stderr, "%s:\n  got  %s\n  want %s\n", what, got ? got : "(NULL)", want);
    ++failures;
  }
  tvx_string_free(got);
}

static int starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

static int ends_with(const char* s, const char* suffix) {
  size_t n = strlen(s), m = strlen(suffix);
  /* The length test comes first, because with a suffix longer than `s` the pointer s + n - m would
     lie before the string. */
  return n >= m && strcmp(s + n - m, suffix) == 0;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  char config[4096];
  snprintf(config, sizeof config, "{\"data_dir\":\"%s\",\"app_version\":\"2.0.0\"}", argv[1]);

  if (tvx_client_create(NULL) != NULL) {
    fprintf(stderr, "create(NULL) gave a handle\n");
    ++failures;
  }
  TvxClientHandle* h = tvx_client_create(config);
  if (h == NULL) {
    fprintf(stderr, "create failed\n");
    return 1;
  }

  char* snap = tvx_client_invoke(h, "{\"op\":\"snapshot\"}");
  if (!starts_with(snap, "{\"data\":{") || !ends_with(snap, "},\"ok\":true}")) {
    fprintf(stderr, "snapshot reply: %s\n", snap);
    ++failures;
  }
  FILE* out = fopen(argv[2], "wb");
  if (out == NULL) return 1;
  /* fputs adds no newline, so the file holds exactly the bytes of the reply. It must run before
     the snapshot is freed. */
  fputs(snap, out);
  fclose(out);
  tvx_string_free(snap);

  expect_text("NULL handle", tvx_client_invoke(NULL, "{}"),
              "{\"ok\":false,\"error\":{\"code\":\"NO_CLIENT\",\"message\":\"\xe6\xa0\xb8\xe5\xbf\x83\xe6\x9c\xaa\xe5\x88\x9b\xe5\xbb\xba\"}}");
  expect_text("NULL request", tvx_client_invoke(h, NULL),
              "{\"ok\":false,\"error\":{\"code\":\"BAD_UTF8\",\"message\":\"null string\"}}");
  /* The byte 0xff cannot occur in valid UTF-8, so the request has to be refused for its encoding
     before any JSON parsing matters. */
  expect_text("non-UTF-8 request", tvx_client_invoke(h, "{\"op\":\"\xff\"}"),
              "{\"ok\":false,\"error\":{\"code\":\"BAD_UTF8\",\"message\":\"string is not utf-8\"}}");

  /* Both a missing handle and a live handle that has not connected must give NULL. */
  if (tvx_client_copy_tunnel_login(NULL, 1) != NULL || tvx_client_copy_tunnel_login(h, 1) != NULL) {
    fprintf(stderr, "tunnel login without a connect\n");
    ++failures;
  }
  tvx_string_free(NULL);
  tvx_client_destroy(h);
  tvx_client_destroy(NULL);
  return failures == 0 ? 0 : 1;
}
