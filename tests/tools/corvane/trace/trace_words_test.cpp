// How --trace's ARGS are split: shell words, nothing expanded.
#include <gtest/gtest.h>

#include "tools/corvane/trace/internal/words.h"

namespace {

TEST(TraceWords, SplitLikeAShellWithoutExpanding) {
  struct row {
    const char *text;
    std::vector<std::string> words;
  } rows[] = {
      {"", {}},
      {" \t\n ", {}},
      {"a.png", {"a.png"}},
      {"  init  -q\tr\n", {"init", "-q", "r"}},
      {"-c 'import json, sys'", {"-c", "import json, sys"}},
      {"''", {""}},           // an empty word, kept
      {"a'' b", {"a", "b"}},  // quotes join onto the word
      {"x'y z'\"w v\"", {"xy zw v"}},
      {R"("a \" \\ \$ \` b")", {R"(a " \ $ ` b)"}},
      {R"("\n \a")", {R"(\n \a)"}},  // other backslashes stay in double quotes
      {R"('\n' \' \ x)", {R"(\n)", "'", " x"}},
      {"a\\\nb", {"ab"}},  // backslash-newline joins
      {"\"a\\\nb\"", {"ab"}},
      {"$HOME ~ *.c `x` $(y)", {"$HOME", "~", "*.c", "`x`", "$(y)"}},  // nothing expanded
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    std::vector<std::string> out = {"argv0"};
    std::string err;
    ASSERT_TRUE(corvane::split_words(r.text, &out, &err)) << err;
    std::vector<std::string> want = {"argv0"};
    want.insert(want.end(), r.words.begin(), r.words.end());
    EXPECT_EQ(out, want);
  }
}

TEST(TraceWords, UnclosedQuotesAndATrailingBackslashAreRefused) {
  struct row {
    const char *text, *err;
  } rows[] = {
      {"'abc", "a ' quote is not closed"},
      {"a \"b", "a \" quote is not closed"},
      {"\"a\\\"", "a \" quote is not closed"},  // the escaped quote does not close
      {"a\\", "a backslash ends the arguments"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    std::vector<std::string> out = {"kept"};
    std::string err;
    EXPECT_FALSE(corvane::split_words(r.text, &out, &err));
    EXPECT_EQ(err, r.err);
    EXPECT_EQ(out, std::vector<std::string>{"kept"});  // unchanged on failure
  }
}

}  // namespace
