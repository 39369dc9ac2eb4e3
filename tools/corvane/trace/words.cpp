/*
 * Splits a text into words with shell-like quoting and expands nothing. One pass gathers the
 * current word, character by character. split_words reports by bool and message, which
 * split_arguments turns into a result.
 */
#include "tools/corvane/trace/internal/words.h"
#include "tools/corvane/trace/trace.h"

namespace corvane {

bool split_words(const std::string &text, std::vector<std::string> *out, std::string *err) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // '' makes an empty word, so a word is not its text
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (++i == text.size()) {
        *err = "a backslash ends the arguments";
        return false;
      }
      if (text[i] != '\n') word += text[i];
    } else if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) {
        *err = "a ' quote is not closed";
        return false;
      }
      word.append(text, i + 1, end - i - 1);
      // The loop's ++i then steps past the closing quote, so a'b c'd is one word, ab cd.
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == text.size()) {
          *err = "a \" quote is not closed";
          return false;
        }
        char q = text[i];
        if (q == '"') break;
        if (q == '\\' && i + 1 < text.size()) {
          char n = text[i + 1];
          // Before other characters the backslash stays: "a\d" gives a\d.
          if (n == '\\' || n == '"' || n == '$' || n == '`' || n == '\n') {
            if (n != '\n') word += n;
            ++i;
            continue;
          }
        }
        word += q;
      }
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  // Reached only on success: a failed split leaves *out as it was.
  out->insert(out->end(), words.begin(), words.end());
  return true;
}

result<std::vector<std::string>> split_arguments(const std::string &text) {
  std::vector<std::string> words;
  std::string err;
  if (!split_words(text, &words, &err)) return failure{err};
  return words;
}

}  // namespace corvane
