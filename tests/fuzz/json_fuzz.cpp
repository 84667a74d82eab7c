// libFuzzer target for the JSON reader and writer: whatever reads must write as valid
// UTF-8, read back to an equal value, and write again to the same text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "fuzz_check.h"

using namespace zarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)json::Parse(in, {.strict = false, .max_depth = 8});
  auto v = json::Parse(in, {.strict = true, .max_depth = 200});
  if (!v) return 0;
  for (bool indent : {false, true}) {
    std::string text = json::Write(*v, indent);
    FUZZ_CHECK(text::ValidUTF8(text), "the writer's text is not valid UTF-8");
    auto again = json::Parse(text, {.strict = true, .max_depth = 200});
    FUZZ_CHECK(again.has_value(), "the writer's text does not read");
    FUZZ_CHECK(*again == *v, "a written value reads back different");
    FUZZ_CHECK(json::Write(*again, indent) == text, "a re-read value writes a different text");
  }
  return 0;
}
