#include "internal/core/log.h"

int main() {
  korvale::LogLine("网络组件启动");
  return 0;
}
