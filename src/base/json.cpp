#include "base/json.h"

#include <strings.h>

#include <sstream>
#include <vector>

#include "base/utf8.h"

namespace tl::json {
namespace {

std::string escapeMarkup(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Each string and key with its bad bytes replaced one by one, as ValidUTF8 does.
template <class J>
J sanitized(const J& v) {
  if (v.is_string()) return J(ValidUTF8(v.template get_ref<const std::string&>()));
  if (v.is_array()) {
    J out = J::array();
    for (const auto& e : v) out.push_back(sanitized(e));
    return out;
  }
  if (v.is_object()) {
    J out = J::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[ValidUTF8(it.key())] = sanitized(it.value());
    return out;
  }
  return v;
}

template <class J>
std::string dump(const J& v, int indent) {
  std::string text;
  try {
    text = v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    // nlohmann's own replacement folds a broken multi-byte sequence into one U+FFFD; every
    // bad byte must become one, as it does when the same text is read by Parse.
    text = sanitized(v).dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  }
  // Structural characters never include < > &, so escaping the whole text touches strings only.
  return escapeMarkup(std::move(text));
}

}  // namespace

std::string Dump(const Json& v, int indent) { return dump(v, indent); }
std::string Dump(const Ordered& v, int indent) { return dump(v, indent); }

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8::Char c = utf8::Decode(s, i);
    if (c.Valid) {
      out.append(s.substr(i, c.Len));
    } else {
      utf8::Append(out, utf8::kReplacement);
    }
    i += c.Len;
  }
  return out;
}

Result<Json> Parse(std::string_view text) {
  Json v = Json::parse(ValidUTF8(text), nullptr, false);
  if (v.is_discarded()) return Fail("invalid json");
  return v;
}

namespace {

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    utf8::Char ch = utf8::Decode(s, i);
    if (!ch.Valid) return false;
    i += ch.Len;
  }
  return true;
}

size_t countValues(const Json& v) {
  size_t n = 1;
  if (v.is_structured())
    for (const Json& e : v) n += countValues(e);
  return n;
}

// Builds the value from nlohmann's SAX events, refusing a shape beyond the limits the moment
// it shows, so that nothing of it is built (the DOM parser would first build it whole).
class BoundedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit BoundedBuilder(const Limits& limits) : limits_(limits) {}

  bool null() { return add(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return add(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return add(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return add(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return add(Json(v)) != nullptr; }
  bool string(string_t& v) { return add(Json(std::move(v))) != nullptr; }
  bool binary(binary_t&) { return fail("invalid json"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(string_t& k) {
    Json& obj = *stack_.back();
    if (obj.size() >= limits_.maxMembers && !obj.contains(k))
      return fail("an object with too many members");
    Json& slot = obj[k];
    // A member named twice keeps its last value, as the DOM parser does.
    if (!slot.is_null()) values_ -= countValues(slot);
    member_ = &slot;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    trim(*stack_.back(), limits_.maxElements);
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail("invalid json");
  }

  Json root;
  size_t dropped = 0;
  std::string error;

 private:
  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  // Drops the oldest elements of `arr` beyond `keep`.
  void trim(Json& arr, size_t keep) {
    if (arr.size() <= keep) return;
    size_t drop = arr.size() - keep;
    for (size_t i = 0; i < drop; ++i) values_ -= countValues(arr[i]);
    auto& elems = arr.get_ref<Json::array_t&>();
    elems.erase(elems.begin(), elems.begin() + static_cast<ptrdiff_t>(drop));
    dropped += drop;
  }

  Json* add(Json v) {
    if (++values_ > limits_.maxValues) {
      fail("too many values");
      return nullptr;
    }
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      // Dropped in batches, so a long array costs no more than one of twice the limit.
      if (parent.size() >= 2 * limits_.maxElements) trim(parent, limits_.maxElements - 1);
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool open(Json v) {
    if (stack_.size() >= limits_.maxDepth) return fail("nested too deep");
    Json* at = add(std::move(v));
    if (at == nullptr) return false;
    stack_.push_back(at);
    return true;
  }

  const Limits& limits_;
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
  size_t values_ = 0;
};

}  // namespace

Result<Bounded> ParseBounded(std::string_view text, const Limits& limits) {
  // Copied only when a byte must be replaced: a data file is usually valid, and may be large.
  std::string clean;
  if (!validUTF8(text)) {
    clean = ValidUTF8(text);
    text = clean;
  }
  BoundedBuilder b(limits);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &b, Json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return Fail(b.error.empty() ? "invalid json" : b.error);
  return Bounded{.value = std::move(b.root), .dropped = b.dropped};
}

Result<Json> ParseFirst(std::string_view text) {
  std::string clean = ValidUTF8(text);
  // The SAX-free way to stop after the first value: parse with a stream, which leaves the
  // rest unread.
  try {
    std::istringstream in(clean);
    Json v;
    in >> v;
    return v;
  } catch (const std::exception&) {
    return Fail("invalid json");
  }
}

Reader::Reader(const Json& v) {
  if (v.is_object()) {
    obj_ = &v;
  } else if (!v.is_null()) {
    ok_ = false;
  }
}

const Json* Reader::Find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  const Json* found = nullptr;
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    const std::string& k = it.key();
    if (k == key) {
      found = &it.value();
      break;
    }
    if (found == nullptr && k.size() == key.size() &&
        strncasecmp(k.data(), key.data(), key.size()) == 0)
      found = &it.value();
  }
  if (found == nullptr || found->is_null()) return nullptr;
  return found;
}

Reader& Reader::Get(std::string_view key, std::string& out) {
  const Json* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_string()) return fail();
  out = v->get<std::string>();
  return *this;
}

Reader& Reader::Get(std::string_view key, bool& out) {
  const Json* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_boolean()) return fail();
  out = v->get<bool>();
  return *this;
}

Reader& Reader::Get(std::string_view key, Time& out) {
  const Json* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_string()) return fail();
  auto t = Time::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return fail();
  out = *t;
  return *this;
}

}  // namespace tl::json
