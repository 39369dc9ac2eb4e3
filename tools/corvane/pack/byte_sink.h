// Where streamed bytes go: the tar stream into the compressor, the archive
// into the output file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace corvane {

// Takes size bytes at data; false with err stops the stream.
using byte_sink = std::function<bool(const uint8_t *data, size_t size, std::string *err)>;

}  // namespace corvane
