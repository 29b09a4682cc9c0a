#include "app/shell/embedded_files.h"

#include <algorithm>

namespace korvale {

std::span<const EmbeddedFile> EmbeddedRuntimeFiles();  // generated

const EmbeddedFile* FindEmbeddedFile(std::string_view path) {
  auto files = EmbeddedFrontendFiles();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view EmbeddedRuntimeScript() {
  auto files = EmbeddedRuntimeFiles();
  return files.empty() ? std::string_view() : files.front().data;
}

}  // namespace korvale
