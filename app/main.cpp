#include "internal/core/log.h"

int main() {
  korvale::LogLine("云梭启动");
  korvale::LogLine("云梭退出");
  return 0;
}
