// Small files for tests: written whole, read whole, looked up without
// following links.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes text to path (created or truncated) with mode; fails the current
// test when it cannot.
void write_text(const std::string &path, const std::string &text, unsigned mode = 0644);
// The whole of path; "" when it cannot be read.
std::string read_text(const std::string &path);
// Whether path names anything (a dangling link counts).
bool path_exists(const std::string &path);

// Text-like bytes from a fixed alphabet of words, reproducible by seed: they
// compress about as program text does.
std::vector<uint8_t> text_like(size_t n, uint32_t seed);
