// The one reader of the view record: what it reads from good records, and
// how it refuses malformed ones (the view and the launcher both rely on it
// to check every line before they use any).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/bundle_contract.h"
#include "contract/view_record.h"

namespace {

// Every line the reader returns, as "KIND PATH", then the final status.
struct reading {
  std::vector<std::string> lines;
  view_record_status end;
};

reading read_all(const std::string &text) {
  reading out;
  view_record_reader r;
  view_record_status s = view_record_open(&r, text.data(), text.size());
  view_record_line l;
  while (s == VIEW_RECORD_OK && (s = view_record_next(&r, &l)) == VIEW_RECORD_OK) {
    static const char *const KINDS[] = {"tree", "gconv", "locales", "exec"};
    std::string line(KINDS[l.kind]);
    if (l.path != nullptr) line.append(" ").append(l.path, l.path_len);
    out.lines.push_back(line);
  }
  out.end = s;
  return out;
}

const std::string M = contract::VIEW_MAGIC;

TEST(ViewRecord, ReadsGoodRecords) {
  struct {
    std::string text;
    std::vector<std::string> want;
    const char *why;
  } rows[] = {
      {M, {}, "the magic line alone"},
      {M + "tree /usr/lib/python3.11\ngconv /usr/lib/gconv\nlocales\nexec /usr/lib/git-core/git\n",
       {"tree /usr/lib/python3.11", "gconv /usr/lib/gconv", "locales",
        "exec /usr/lib/git-core/git"},
       "every keyword"},
      {M + "tree /a\ntree /b", {"tree /a", "tree /b"}, "the last line needs no newline"},
      {M + "\n\ntree /a\n\n", {"tree /a"}, "empty lines"},
      {M + "color blue\ntrees /x\ntreehouse\n#tree /y\ntree /a\n",
       {"tree /a"},
       "unknown lines, some starting like a keyword, are skipped"},
      {M + "tree /usr//share/\n", {"tree /usr//share/"}, "'//' and a final '/' are the caller's"},
      {M + "tree /a b\n", {"tree /a b"}, "a space inside the path"},
      {M + "tree /.hidden/..x/...\n", {"tree /.hidden/..x/..."}, "names that only start with dots"},
      {M + "tree /" + std::string(4094, 'x') + "\n",
       {"tree /" + std::string(4094, 'x')},
       "the longest path"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.why);
    reading r = read_all(row.text);
    EXPECT_EQ(r.end, VIEW_RECORD_END);
    EXPECT_EQ(r.lines, row.want);
  }
}

TEST(ViewRecord, RefusesMalformedRecords) {
  struct {
    std::string text;
    view_record_status want;
    size_t good_lines;  // read before the refusal
    const char *why;
  } rows[] = {
      {"", VIEW_RECORD_NO_MAGIC, 0, "empty"},
      {"corvane view 1", VIEW_RECORD_NO_MAGIC, 0, "the magic without its newline"},
      {"corvane view 2\ntree /a\n", VIEW_RECORD_NO_MAGIC, 0, "another version's magic"},
      {"tree /a\n" + M, VIEW_RECORD_NO_MAGIC, 0, "the magic not first"},
      {" " + M, VIEW_RECORD_NO_MAGIC, 0, "a space before the magic"},
      {M + "tree a/b\n", VIEW_RECORD_BAD_PATH, 0, "a relative path"},
      {M + "tree /a/../../etc\n", VIEW_RECORD_BAD_PATH, 0, "a '..' component"},
      {M + "exec /a/./b\n", VIEW_RECORD_BAD_PATH, 0, "a '.' component"},
      {M + "exec /..\n", VIEW_RECORD_BAD_PATH, 0, "the root's parent"},
      {M + "tree /a\ngconv ..\n", VIEW_RECORD_BAD_PATH, 1, "a bad line after a good one"},
      {M + std::string("tree /a\0b\n", 10), VIEW_RECORD_BAD_PATH, 0, "a NUL in the path"},
      {M + "tree /" + std::string(4095, 'x') + "\n", VIEW_RECORD_BAD_PATH, 0,
       "a path that does not fit"},
      {M + "tree \n", VIEW_RECORD_BAD_PATH, 0, "an empty path"},
      {M + "tree  /a\n", VIEW_RECORD_BAD_PATH, 0, "two spaces"},
      {M + "tree\n", VIEW_RECORD_BAD_LINE, 0, "a keyword without its path"},
      {M + "exec", VIEW_RECORD_BAD_LINE, 0, "the same, last"},
      {M + "locales /usr/lib/locale\n", VIEW_RECORD_BAD_LINE, 0, "locales with a path"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.why);
    reading r = read_all(row.text);
    EXPECT_EQ(r.end, row.want);
    EXPECT_EQ(r.lines.size(), row.good_lines);
    EXPECT_STRNE(view_record_status_name(r.end), "an unknown status");
  }
}

TEST(ViewRecord, AMalformedLineStopsTheReader) {
  const std::string text = M + "tree a\ntree /b\n";
  view_record_reader r;
  ASSERT_EQ(view_record_open(&r, text.data(), text.size()), VIEW_RECORD_OK);
  view_record_line l;
  for (int i = 0; i < 3; i++) EXPECT_EQ(view_record_next(&r, &l), VIEW_RECORD_BAD_PATH);
  // A reader without magic reads nothing, however often asked.
  ASSERT_EQ(view_record_open(&r, "tree /a\n", 8), VIEW_RECORD_NO_MAGIC);
  EXPECT_EQ(view_record_next(&r, &l), VIEW_RECORD_END);
}

// The producer writes what the reader reads: the keywords are the
// contract's, a space, the path.
TEST(ViewRecord, KeywordsAreTheContracts) {
  const std::string text = M + contract::VIEW_TREE + " /t\n" + contract::VIEW_GCONV + " /g\n" +
                           contract::VIEW_LOCALES + "\n" + contract::VIEW_EXEC + " /e\n";
  reading r = read_all(text);
  EXPECT_EQ(r.end, VIEW_RECORD_END);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"tree /t", "gconv /g", "locales", "exec /e"}));
}

}  // namespace
