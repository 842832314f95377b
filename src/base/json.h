#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/time.h"

namespace tl::json {

using Json = nlohmann::json;             // objects with sorted keys (maps)
using Ordered = nlohmann::ordered_json;  // objects in field order (records)

// Writes a value the way every file and answer of the program is written: bytes that are
// not valid UTF-8 become U+FFFD, "<", ">" and "&" become \u003c, \u003e and \u0026 (so a
// JSON text can never close a script or markup context), and U+2028/U+2029 are escaped.
// `indent` < 0 gives the compact form.
[[nodiscard]] std::string Dump(const Json& v, int indent = -1);
[[nodiscard]] std::string Dump(const Ordered& v, int indent = -1);

// Parses one complete JSON text. Bytes that are not valid UTF-8 inside strings are read as
// U+FFFD rather than refused, since phones may send any bytes. Error: "invalid json".
[[nodiscard]] Result<Json> Parse(std::string_view text);
// Parses the first JSON value of `text` and ignores whatever follows it.
[[nodiscard]] Result<Json> ParseFirst(std::string_view text);

// Shapes a file's JSON may take. Each is checked while the text is read, before the value
// is built, so a hostile shape costs no more memory than its bytes.
struct Limits {
  size_t maxDepth = 32;       // arrays and objects inside each other
  size_t maxMembers = 1024;   // members of one object
  size_t maxElements = 4096;  // elements of one array; beyond, the oldest (first) are dropped
  size_t maxValues = 200000;  // values held at once, of every kind
};

// A value read under Limits, and how many array elements were dropped to keep within them.
struct Bounded {
  Json value;
  size_t dropped = 0;
};

// Parses one complete JSON text like Parse, within `limits`. Error "invalid json", or
// "nested too deep", "an object with too many members", "too many values".
[[nodiscard]] Result<Bounded> ParseBounded(std::string_view text, const Limits& limits);

// Replaces each byte that is not part of a valid UTF-8 sequence by U+FFFD.
[[nodiscard]] std::string ValidUTF8(std::string_view s);

// Reads the members of one JSON object into fields the way the configuration and request
// bodies are read: names matched without regard to case (an exact match preferred), null
// counts as absent, a value of the wrong type or an integer with a fraction or out of range
// marks the whole object unreadable. Absent members leave the field as it was.
class Reader {
 public:
  // A value that is neither an object nor null is unreadable.
  explicit Reader(const Json& v);

  // The member named `key`, or nullptr when absent or null.
  [[nodiscard]] const Json* Find(std::string_view key) const;

  Reader& Get(std::string_view key, std::string& out);
  Reader& Get(std::string_view key, bool& out);
  Reader& Get(std::string_view key, Time& out);
  template <class I>
    requires std::is_integral_v<I>
  Reader& Get(std::string_view key, I& out) {
    const Json* v = Find(key);
    if (v == nullptr) return *this;
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return fail();
      out = static_cast<I>(u);
    } else if (v->is_number_integer()) {
      auto s = v->get<int64_t>();
      if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          (s > 0 &&
           static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<I>::max())))
        return fail();
      out = static_cast<I>(s);
    } else {
      return fail();
    }
    return *this;
  }

  // Marks the object unreadable (for checks of the caller's own).
  Reader& fail() {
    ok_ = false;
    return *this;
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  const Json* obj_ = nullptr;
  bool ok_ = true;
};

}  // namespace tl::json
