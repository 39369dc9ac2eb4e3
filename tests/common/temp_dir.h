// A fresh scratch directory for one test or fixture, removed with everything
// in it when it goes out of scope.
#pragma once

#include <string>

class temp_dir {
 public:
  // Made under parent, or under TMPDIR (/tmp when unset or empty) when parent
  // is empty. Throws std::runtime_error when the directory cannot be made, so
  // the test fails instead of writing somewhere else.
  explicit temp_dir(const std::string &parent = "");
  // Removes the tree, also below directories a test left without rights.
  // CORVANE_KEEP_TEST_DIRS in the environment keeps it for inspection.
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;

  const std::string &path() const { return path_; }
  // The path of name inside the directory.
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes path and, for a directory, everything below it, without following
// symbolic links; directories are given rights first. Returns false when
// something could not be removed.
bool remove_tree(const std::string &path);
