// A stand-in for macOS's osascript on Linux. It understands the two AppleScript
// forms the application sends:
//
//   osascript -e 'do shell script "<literal>" with administrator privileges'
//       undoes the AppleScript string quoting and runs the command with
//       /bin/sh -c (we already run as root here), answering as the real one
//       does: a command that succeeds gives its standard output as the result
//       (the last line feed dropped, line feeds as carriage returns), printed
//       with a line feed, status 0; a command that fails loses its standard
//       output and is an AppleScript error on standard error,
//         0:N: execution error: TEXT (STATUS)
//       with N the script's length, TEXT the command's standard error less
//       its last line feed (or "The command exited with a non-zero status."
//       when it wrote none) and STATUS its exit status; osascript's own
//       status is then 1. As with the real one, killing osascript does not
//       end the command: it runs in a process group of its own.
//   osascript -e 'display alert "<title>" message "<message>"'
//       prints the alert on standard output.
//
// Test controls (environment):
//   KORVALE_OSASCRIPT_MODE=cancel  answer like a cancelled password prompt:
//                                  "User canceled. (-128)" and status 1
//   KORVALE_OSASCRIPT_MODE=hang    never answer (until killed)
//   KORVALE_OSASCRIPT_LOG=FILE     append each script text and a line feed
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/base/process.h"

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

// The number of characters (not bytes) of a UTF-8 text, as AppleScript
// counts the positions in its error line.
size_t characters(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

int syntaxError(std::string_view script) {
  std::fprintf(stderr, "0:%zu: syntax error: A unknown token can’t go here. (-2740)\n",
               characters(script));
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

std::string withoutLastLineFeed(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Everything written to the temporary file `f`.
std::string contents(FILE* f) {
  std::string out;
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

int runCommand(std::string_view script, const std::string& command) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr) {
    std::fprintf(stderr, "osascript: no temporary file: %s\n", std::strerror(errno));
    return 1;
  }
  korvale::SpawnRequest request;
  request.path = "/bin/sh";
  request.args = {"-c", command};
  request.stdoutFd = ::fileno(out);
  request.stderrFd = ::fileno(err);
  // The real command runs as root outside the caller's reach: killing
  // osascript leaves it running. A group of its own keeps it out of a kill
  // aimed at osascript's group.
  request.group = korvale::ProcessGroup::kOwn;
  const auto pid = korvale::spawnProcess(request);
  if (!pid.ok()) {
    std::fprintf(stderr, "osascript: cannot run /bin/sh: %s\n", pid.error().text().c_str());
    return 1;
  }
  const int status = korvale::waitChild(*pid);
  if (status == 0) {
    std::string result = withoutLastLineFeed(contents(out));
    for (char& c : result) {
      if (c == '\n') c = '\r';
    }
    std::printf("%s\n", result.c_str());
    return 0;
  }
  std::string text = withoutLastLineFeed(contents(err));
  if (text.empty()) text = "The command exited with a non-zero status.";
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(stderr, "0:%zu: execution error: %s (%d)\n", characters(script), text.c_str(), code);
  return 1;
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
    std::fprintf(stderr, "0:%zu: execution error: User canceled. (-128)\n", characters(script));
    return 1;
  }
  if (m == "hang") {
    for (;;) ::pause();
  }
  return runCommand(script, *command);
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
