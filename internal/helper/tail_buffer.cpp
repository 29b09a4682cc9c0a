/*
 * Appends under the mutex, then cuts from the front: 8000 bytes held plus 500 written drop the
 * oldest 308.
 */
#include "internal/helper/tail_buffer.h"

namespace korvale::helper {

size_t tailBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_.append(bytes);
  if (buf_.size() > kTailBytes) buf_ = buf_.substr(buf_.size() - kTailBytes);
  return bytes.size();
}

std::string tailBuffer::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

}  // namespace korvale::helper
