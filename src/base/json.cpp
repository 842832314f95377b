#include "base/json.h"

#include <strings.h>

#include <sstream>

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
