// A stand-in for macOS's osascript on Linux. It understands the two AppleScript
// forms the application sends:
//
//   osascript -e 'do shell script "<literal>" with administrator privileges'
//       undoes the AppleScript string quoting and runs the command with
//       /bin/sh -c (we already run as root here); its output and exit status
//       are those of the command.
//   osascript -e 'display alert "<title>" message "<message>"'
//       prints the alert on standard output.
//
// Test controls (environment):
//   KORVALE_OSASCRIPT_MODE=cancel  answer like a cancelled password prompt:
//                                  "User canceled. (-128)" and status 1
//   KORVALE_OSASCRIPT_MODE=hang    never answer (until killed)
//   KORVALE_OSASCRIPT_LOG=FILE     append each script text and a line feed
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Reads an AppleScript string literal at s[pos] ('"' ... '"'), undoing the
// backslash escapes; pos moves past the closing quote.
std::optional<std::string> readLiteral(std::string_view s, size_t& pos) {
  if (pos >= s.size() || s[pos] != '"') return std::nullopt;
  std::string out;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      pos = i + 1;
      return out;
    }
    if (c == '\\') {
      if (++i >= s.size()) return std::nullopt;
      switch (s[i]) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        default:
          out += s[i];
          break;  // \\ and \" and anything else: the character itself
      }
      continue;
    }
    out += c;
  }
  return std::nullopt;  // no closing quote
}

bool consume(std::string_view s, size_t& pos, std::string_view word) {
  while (pos < s.size() && s[pos] == ' ') ++pos;
  if (s.substr(pos, word.size()) != word) return false;
  pos += word.size();
  while (pos < s.size() && s[pos] == ' ') ++pos;
  return true;
}

int syntaxError(std::string_view script) {
  std::fprintf(stderr, "0:%zu: syntax error: A unknown token can’t go here. (-2740)\n",
               script.size());
  return 1;
}

void logScript(std::string_view script) {
  const char* path = std::getenv("KORVALE_OSASCRIPT_LOG");
  if (path == nullptr || path[0] == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line(script);
  line += '\n';
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

int doShellScript(std::string_view script, size_t pos) {
  auto command = readLiteral(script, pos);
  if (!command) return syntaxError(script);
  if (pos < script.size() && !consume(script, pos, "with administrator privileges")) {
    return syntaxError(script);
  }
  if (pos != script.size()) return syntaxError(script);

  const char* mode = std::getenv("KORVALE_OSASCRIPT_MODE");
  const std::string_view m = mode != nullptr ? mode : "";
  if (m == "cancel") {
    std::fprintf(stderr, "0:%zu: execution error: User canceled. (-128)\n", script.size());
    return 1;
  }
  if (m == "hang") {
    for (;;) ::pause();
  }
  std::fflush(nullptr);
  ::execl("/bin/sh", "sh", "-c", command->c_str(), static_cast<char*>(nullptr));
  std::fprintf(stderr, "osascript: cannot run /bin/sh: %s\n", std::strerror(errno));
  return 1;
}

int displayAlert(std::string_view script, size_t pos) {
  auto title = readLiteral(script, pos);
  if (!title) return syntaxError(script);
  std::string message;
  if (pos < script.size()) {
    if (!consume(script, pos, "message")) return syntaxError(script);
    auto m = readLiteral(script, pos);
    if (!m || pos != script.size()) return syntaxError(script);
    message = *m;
  }
  std::printf("display alert: %s\n%s\nbutton returned:OK\n", title->c_str(), message.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "-e") {
    std::fprintf(stderr, "usage: osascript -e statement\n");
    return 1;
  }
  const std::string_view script = argv[2];
  logScript(script);
  size_t pos = 0;
  if (consume(script, pos, "do shell script")) return doShellScript(script, pos);
  pos = 0;
  if (consume(script, pos, "display alert")) return displayAlert(script, pos);
  return syntaxError(script);
}
