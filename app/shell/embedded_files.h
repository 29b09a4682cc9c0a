// Files compiled into the program by cmake/EmbedFiles.cmake: the page files of
// frontend/ and the page runtime. Static data; any thread.
#pragma once

#include <span>
#include <string_view>

namespace korvale {

struct EmbeddedFile {
  std::string_view path;      // relative to frontend/, e.g. "index.html"
  std::string_view mimeType;  // from the file name's extension
  std::string_view data;
};

// Every embedded page file, sorted by path.
std::span<const EmbeddedFile> EmbeddedFrontendFiles();

// The page file at `path` ("index.html", "app.js", ...), or nullptr.
const EmbeddedFile* FindEmbeddedFile(std::string_view path);

// The text of app/shell/bridge_runtime.js.
std::string_view EmbeddedRuntimeScript();

}  // namespace korvale
