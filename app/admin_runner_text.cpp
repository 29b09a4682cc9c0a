#include "app/admin_runner_text.h"

#include <cctype>
#include <optional>
#include <utility>

#include "internal/core/base/text_util.h"

namespace korvale {
namespace {

struct RunnerError {
  std::string message;  // line breaks as "\n", trimmed
  int number = 0;
};

constexpr std::string_view kNoMessage = "The command exited with a non-zero status.";
constexpr int kUserCanceled = -128;

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Moves `pos` past one or more digits; false when there are none.
bool skipDigits(std::string_view s, size_t& pos) {
  const size_t from = pos;
  while (pos < s.size() && isDigit(s[pos])) ++pos;
  return pos > from;
}

// "START:END: " at the beginning of `s`; the position after it.
std::optional<size_t> afterPosition(std::string_view s) {
  size_t pos = 0;
  if (!skipDigits(s, pos) || pos >= s.size() || s[pos++] != ':') return std::nullopt;
  if (!skipDigits(s, pos) || s.substr(pos, 2) != ": ") return std::nullopt;
  return pos + 2;
}

// The position after the words that name the kind of error ("execution
// error: ", or the same in the system's language, with an ASCII or a
// full-width colon). The words themselves hold no colon.
std::optional<size_t> afterKind(std::string_view s, size_t pos) {
  constexpr std::string_view kWideColon = "\xEF\xBC\x9A";  // U+FF1A
  for (size_t i = pos; i < s.size() && s[i] != '\n' && s[i] != '\r'; ++i) {
    size_t end = 0;
    if (s[i] == ':') {
      end = i + 1;
    } else if (s.substr(i, kWideColon.size()) == kWideColon) {
      end = i + kWideColon.size();
    } else {
      continue;
    }
    if (i == pos) return std::nullopt;
    while (end < s.size() && s[end] == ' ') ++end;
    return end;
  }
  return std::nullopt;
}

// " (NUMBER)" at the end of `s`: the number and where it begins.
std::optional<std::pair<int, size_t>> trailingNumber(std::string_view s) {
  if (s.empty() || s.back() != ')') return std::nullopt;
  const size_t open = s.rfind('(');
  if (open == std::string_view::npos || open == 0 || s[open - 1] != ' ') return std::nullopt;
  std::string_view digits = s.substr(open + 1, s.size() - open - 2);
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return std::make_pair(negative ? -n : n, open - 1);
}

// Line breaks as "\n": the runner may give the script's lines with carriage
// returns.
std::string withLineFeeds(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The runner's error line in `output` (standard output and error together),
// or nothing when `output` is not one.
std::optional<RunnerError> parseRunnerError(std::string_view output) {
  const std::string_view s = TrimSpace(output);
  const auto kindAt = afterPosition(s);
  if (!kindAt) return std::nullopt;
  const auto messageAt = afterKind(s, *kindAt);
  const auto number = trailingNumber(s);
  if (!messageAt || !number || number->second < *messageAt) return std::nullopt;
  RunnerError e;
  e.message =
      std::string(TrimSpace(withLineFeeds(s.substr(*messageAt, number->second - *messageAt))));
  e.number = number->first;
  return e;
}

}  // namespace

AdminFailure DescribeAdminFailure(std::string_view output, const std::string& runnerFailure) {
  if (auto e = parseRunnerError(output)) {
    // The number is the runner's verdict: a script whose complaint merely
    // mentions -128 was not cancelled.
    if (e->number == kUserCanceled) return {true, ""};
    if (e->message.empty() || e->message == kNoMessage) {
      return {false, "授权脚本失败：退出状态 " + std::to_string(e->number)};
    }
    return {false, e->message};
  }
  // Not the runner's error line (another runner, or none at all): the
  // cancellation's markers anywhere, else the text as it is.
  const std::string text = withLineFeeds(TrimSpace(output));
  if (text.find("User canceled") != std::string::npos || text.find("-128") != std::string::npos) {
    return {true, ""};
  }
  return {false, text.empty() ? runnerFailure : text};
}

}  // namespace korvale
