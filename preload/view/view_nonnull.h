/* Included before everything else in libcorvane-view.so: the C library's
 * headers mark path arguments as never null, which would let the compiler
 * drop the checks that hand a null path on for the C library to refuse
 * (stat(NULL) is EFAULT, freopen(NULL, ...) reopens the stream). */
#pragma once
#define __nonnull(params)
