// The command line's tables: the one number parser, and the help read off
// the tables, which must name every option and command they hold.
#include "tools/corvane/options.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace cli = corvane::cli;

TEST(Options, NumberParser) {
  struct row {
    const char *text;
    unsigned long lo, hi;
    bool ok;
    unsigned long value;
  } rows[] = {
      {"0", 0, 10, true, 0},
      {"10", 0, 10, true, 10},
      {"007", 0, 10, true, 7},
      {"11", 0, 10, false, 0},  // above hi
      {"0", 1, 10, false, 0},   // below lo
      {"", 0, 10, false, 0},
      {"-1", 0, 10, false, 0},  // no sign
      {"+1", 0, 10, false, 0},
      {" 1", 0, 10, false, 0},  // no blanks
      {"1 ", 0, 10, false, 0},
      {"1x", 0, 10, false, 0},
      {"9", 0, 5, false, 0},  // one digit beyond a one-digit hi
      {"18446744073709551615", 0, 18446744073709551615ul, true, 18446744073709551615ul},
      {"18446744073709551616", 0, 18446744073709551615ul, false, 0},  // would wrap
      {"99999999999999999999999", 0, 86400, false, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    unsigned long n = 12345;
    EXPECT_EQ(cli::parse_number(r.text, r.lo, r.hi, &n), r.ok);
    EXPECT_EQ(n, r.ok ? r.value : 12345ul);  // unchanged on failure
  }
}

std::string help_of(const cli::command *cmd) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  if (cmd == nullptr)
    cli::print_usage(f);
  else
    cli::print_command_help(*cmd, f);
  fclose(f);
  std::string s(buf, size);
  free(buf);
  return s;
}

TEST(Options, HelpNamesEveryOptionOnceInItsCommand) {
  const std::string all = help_of(nullptr);
  for (const cli::command &c : cli::commands()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli::find_command(c.name), &c);
    const std::string own = help_of(&c);
    EXPECT_EQ(own.rfind(std::string("usage: corvane ") + c.name + " ", 0), 0u) << own;
    for (const cli::option &o : c.options) {
      SCOPED_TRACE(o.name);
      EXPECT_EQ(cli::find_option(c, o.name), &o);
      if (o.alias != nullptr) {
        EXPECT_EQ(cli::find_option(c, o.alias), &o);
      }
      // In the synopsis, and as the head of a help line.
      const std::string head =
          std::string("\n  ") + o.name + (o.arg ? std::string(" ") + o.arg : "");
      EXPECT_NE(own.find(std::string("[") + o.name), std::string::npos) << own;
      EXPECT_NE(own.find(head), std::string::npos) << own;
      EXPECT_NE(all.find(head), std::string::npos);
      // Whatever a value is checked against is said in the error.
      if (o.arg != nullptr && o.id != cli::option_id::level) {
        EXPECT_NE(o.needs, nullptr);
      }
    }
    EXPECT_EQ(cli::find_option(c, "--no-such-option"), nullptr);
    // Every line fits a wide terminal.
    for (size_t pos = 0, end; pos < own.size(); pos = end + 1) {
      end = own.find('\n', pos);
      if (end == std::string::npos) end = own.size();
      EXPECT_LE(end - pos, 90u) << own.substr(pos, end - pos);
    }
  }
  EXPECT_EQ(cli::find_command("bundel"), nullptr);
}

}  // namespace
