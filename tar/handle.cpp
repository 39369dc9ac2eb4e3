// Creating and releasing the tar handle.
#include <cerrno>
#include <cstdlib>

#include "tar/internal.h"

tar_handle *tar_new(void *context, const tar_source_ops *ops, int /*options*/) {
  auto *t = static_cast<tar_handle *>(calloc(1, sizeof(tar_handle)));
  if (t == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  t->ops = ops;
  t->context = context;
  return t;
}

int tar_close(tar_handle *t) {
  if (t == nullptr) return 0;
  int rc = 0;
  if (t->ops != nullptr && t->ops->close != nullptr) rc = t->ops->close(t->context);
  // th_read releases these at its next call; a read that failed inside a
  // record leaves them held, and nobody calls th_read after that.
  free(t->long_name);
  free(t->long_link);
  free(t->piece);
  tar_internal::free_dir_chain(t->dirs);
  free(t);
  return rc;
}
