// Small files for tests: written whole, read whole, looked up without
// following links, and directories listed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Writes data to path (created or truncated) and gives it mode; fails the
// current test when it cannot.
void write_file(const std::string &path, std::string_view data, unsigned mode = 0644);
void write_file(const std::string &path, const std::vector<uint8_t> &data, unsigned mode = 0644);
// The whole of path; "" when it cannot be read (a test that needs the file
// compares what it holds, and a probe of /proc may find it gone).
std::string read_file(const std::string &path);
// Whether path names anything (a dangling link counts).
bool path_exists(const std::string &path);
// Entries directly in dir (names, without "." and ".."), sorted; none when
// it cannot be read.
std::vector<std::string> list_dir(const std::string &dir);
// Waits until pred holds, checking it at first and again whenever an entry
// of dir is made, removed or renamed (inotify), for at most timeout_ms;
// pred's last result. While dir cannot be watched (it does not exist yet)
// it is polled for.
bool when_dir_changes(const std::string &dir, const std::function<bool()> &pred, int timeout_ms);
