// Feeds arbitrary bytes to the decoder: it must return a Config or an error
// whose text has the fixed prefix, and never crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  errors::Result<config::Config> c = config::DecodeConfig(text);
  if (!c.ok() &&
      c.error().text().rfind("config file parsing error: ", 0) != 0) {
    std::abort();
  }
  return 0;
}
