/* Loaded first by a bundled program: points every name-service database at
 * the modules bundled beside it, so that the host's nsswitch.conf and its
 * modules are never used. */
#include <stdio.h>

extern int __nss_configure_lookup(const char *db, const char *service_line);

static const char *const databases[][2] = {
    {"aliases", "files"},   {"ethers", "files"},     {"group", "files"},     {"gshadow", "files"},
    {"hosts", "files dns"}, {"initgroups", "files"}, {"netgroup", "files"},  {"networks", "files"},
    {"passwd", "files"},    {"protocols", "files"},  {"publickey", "files"}, {"rpc", "files"},
    {"services", "files"},  {"shadow", "files"},
};

__attribute__((constructor)) static void corvane_nss_configure(void) {
  for (size_t i = 0; i < sizeof databases / sizeof databases[0]; ++i) {
    if (__nss_configure_lookup(databases[i][0], databases[i][1]) != 0)
      fprintf(stderr, "__nss_configure_lookup(\"%s\", \"%s\") failed: %m\n", databases[i][0],
              databases[i][1]);
  }
}
