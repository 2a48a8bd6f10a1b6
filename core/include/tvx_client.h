/* The app core library: JSON commands in, JSON replies out. */
#ifndef TVX_CLIENT_H
#define TVX_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TvxClientHandle TvxClientHandle;

/* Creates a handle from a JSON configuration ("data_dir", "app_version",
 * "os_version", "language"; each optional). NULL when the text is NULL or not
 * UTF-8, or when the data directory's state cannot be opened. */
TvxClientHandle* tvx_client_create(const char* config);

/* Ends a handle; NULL is ignored. No other call may be running on it. */
void tvx_client_destroy(TvxClientHandle* handle);

/* Runs one JSON command and returns the JSON reply; never NULL. Calls on one
 * handle run one at a time. Release the reply with tvx_string_free. */
char* tvx_client_invoke(TvxClientHandle* handle, const char* request);

/* The tunnel login options for account `uid`, or NULL when none is available.
 * Release the result with tvx_string_free. */
char* tvx_client_copy_tunnel_login(TvxClientHandle* handle, uint64_t uid);

/* Releases a string returned by this library; NULL is ignored. */
void tvx_string_free(char* s);

#ifdef __cplusplus
}
#endif

#endif /* TVX_CLIENT_H */
