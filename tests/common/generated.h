// Generated contents for tests, the same for a seed on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Text-like data: words of a small vocabulary, and now and then a stretch
// repeated from far back, so it compresses about as program text does and
// gives a compressor long matches as well as short ones.
std::string text_data(size_t size, uint32_t seed);
// The same bytes as a vector.
std::vector<uint8_t> text_bytes(size_t size, uint32_t seed);
