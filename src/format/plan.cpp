/*
 * Turns a scanned code and its steps into the plan to type: text runs, Enter and Tab. PlanScan
 * puts the user's group separator in first, then validates, then Plan strips controls; stripping
 * first would lose the separators. ReadSteps and ToJson carry steps from and to JSON, and the
 * remaining helpers show, count, cut and time a plan, counting one per character or key.
 */
#include "format/plan.h"

#include <utility>

#include "base/utf8.h"
#include "base/wordtable.h"

namespace tl::format {
namespace {

// The C0 and C1 controls, DEL and U+FFFD. A C1 control reaching an application is at best
// an unknown key and at worst a terminal escape (U+009B is CSI).
bool dropped(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == utf8::kReplacement;
}

// Characters that change how the text around them is shown while showing nothing
// themselves: the bidirectional marks, embeddings, overrides and isolates, and the line and
// paragraph separators, with which a name can make a dialog read words nobody wrote.
bool hidden(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

// Kept characters are copied as their original bytes, not encoded again.
template <typename Drop>
std::string filter(std::string_view text, Drop drop) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    utf8::Char c = utf8::Decode(text, i);
    if (!drop(c.Cp)) out.append(text.substr(i, c.Len));
    i += c.Len;
  }
  return out;
}

// Returns a view into `s`, so the text must outlive it. `begin` at s.size() means nothing but
// space was seen: " a b " gives 1 and 4, hence "a b"; all spaces leave `end` at 0 and give an
// empty view.
std::string_view trimWhiteSpace(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    utf8::Char c = utf8::Decode(s, i);
    if (!utf8::IsSpace(c.Cp)) {
      if (begin == s.size()) begin = i;
      end = i + c.Len;
    }
    i += c.Len;
  }
  if (begin >= end) return {};
  return s.substr(begin, end - begin);
}

// The JSON names of the kinds, both ways.
constexpr std::pair<StepKind, std::string_view> kStepWords[] = {
    {StepKind::kText, "text"},
    {StepKind::kEnter, "enter"},
    {StepKind::kTab, "tab"},
};

}  // namespace

std::string_view ToString(StepKind k) { return WordOf(kStepWords, k); }

StepKind StepKindFrom(std::string_view word) {
  return ValueOf(kStepWords, word).value_or(StepKind::kUnknown);
}

// An unknown step answers with the word it was sent with, so ToJson writes that word back.
std::string_view KindName(const Step& s) {
  return s.T == StepKind::kUnknown ? std::string_view(s.SentKind) : ToString(s.T);
}

// The text limit is on the sum over all text steps, not on each. A value on a Tab or Enter step is
// not checked, and Plan drops it.
Result<void> Validate(std::string_view code, const Steps& steps) {
  if (code.size() > kMaxCodeBytes) return Fail("code too long");
  if (!utf8::IsValid(code)) return Fail("code is not UTF-8");
  if (steps.size() > kMaxSteps) return Fail("too many steps");
  size_t text = 0;
  for (const Step& s : steps) {
    if (s.T == StepKind::kTab || s.T == StepKind::kEnter) continue;
    if (s.T != StepKind::kText) return Fail("unknown step " + s.SentKind);
    if (!utf8::IsValid(s.V)) return Fail("text is not UTF-8");
    text += s.V.size();
  }
  if (text > kMaxTextBytes) return Fail("text too long");
  return {};
}

std::string stripControl(std::string_view text) { return filter(text, dropped); }

std::string ReplaceGroupSeparators(std::string_view text, std::string_view with) {
  std::string out;
  // The separators stay in here; stripControl removes them later, as 0x1D is a control.
  if (with.empty()) return std::string(text);
  out.reserve(text.size());
  for (char c : text) {
    // Comparing single bytes is enough: in UTF-8 a byte below 0x80 is never part of a longer
    // character.
    if (c == '\x1d') {
      out += with;
    } else {
      out += c;
    }
  }
  return out;
}

void ReplaceGroupSeparators(std::string& code, Steps& steps, std::string_view with) {
  if (with.empty()) return;
  code = ReplaceGroupSeparators(code, with);
  for (auto& s : steps) {
    if (s.T == StepKind::kText) s.V = ReplaceGroupSeparators(s.V, with);
  }
}

// Controls go before the trim, so a space behind one is trimmed too: 0x1D, space, "A" becomes "A".
std::string Clean(std::string_view code) { return std::string(trimWhiteSpace(stripControl(code))); }

std::string CleanLabel(std::string_view text) {
  return std::string(
      trimWhiteSpace(filter(text, [](char32_t cp) { return dropped(cp) || hidden(cp); })));
}

std::string CutUTF8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // text[end] is the first byte cut off; while it continues a character, the cut moves back to
  // that character's start. "aé" (61 C3 A9) cut at 2 gives "a".
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// Validating after the replacement makes the limits hold for the longer text a separator may
// produce.
Result<Steps> PlanScan(std::string code, Steps steps, std::string_view with) {
  ReplaceGroupSeparators(code, steps, with);
  TL_TRY(Validate(code, steps));
  return Plan(code, steps);
}

Steps Plan(std::string_view code, const Steps& steps) {
  Steps plan;
  for (const Step& s : steps) {
    if (s.T == StepKind::kText) {
      std::string text = stripControl(s.V);
      // Skipping emptied text lets its neighbours join: "A", a lone control, "B" become one step
      // "AB".
      if (text.empty()) continue;
      if (!plan.empty() && plan.back().T == StepKind::kText) {
        plan.back().V += text;
      } else {
        plan.push_back({StepKind::kText, std::move(text)});
      }
    } else if (s.T == StepKind::kTab || s.T == StepKind::kEnter) {
      plan.push_back({s.T, {}});
    }
  }
  // The code is typed only when the steps left nothing. It is trimmed, whereas step text keeps its
  // outer spaces.
  if (!plan.empty()) return plan;
  std::string c = Clean(code);
  if (!c.empty()) plan.push_back({StepKind::kText, std::move(c)});
  return plan;
}

std::string Preview(const Steps& plan) {
  std::string out;
  for (const Step& s : plan) {
    switch (s.T) {
      case StepKind::kText: out += s.V; break;
      case StepKind::kEnter: out += " \u23CE"; break;
      case StepKind::kTab: out += " \u21E5 "; break;
      case StepKind::kUnknown: break;
    }
  }
  // Trims the padding of a key at either end: Tab, "A", Enter shows as "⇥ A ⏎".
  return std::string(trimWhiteSpace(out));
}

size_t Keystrokes(const Steps& plan) {
  size_t n = 0;
  for (const Step& s : plan) {
    if (s.T == StepKind::kText) {
      for (size_t i = 0; i < s.V.size(); ++n) (void)utf8::Next(s.V, i);
    } else if (s.T == StepKind::kEnter || s.T == StepKind::kTab) {
      ++n;
    }
  }
  return n;
}

// Counts as Keystrokes does, so a text step may be cut between characters: "ABC", Enter with count
// 2 gives "AB".
Steps Head(const Steps& plan, size_t count) {
  Steps out;
  for (const Step& s : plan) {
    if (count == 0) break;
    if (s.T == StepKind::kText) {
      size_t i = 0;
      for (; i < s.V.size() && count > 0; --count) (void)utf8::Next(s.V, i);
      out.push_back({s.T, s.V.substr(0, i)});
    } else if (s.T == StepKind::kEnter || s.T == StepKind::kTab) {
      out.push_back(s);
      --count;
    }
  }
  return out;
}

std::chrono::milliseconds ScheduledTime(const Steps& plan, int keyDelayMs) {
  size_t keys = 0, chars = 0;
  for (const Step& s : plan) {
    if (s.T == StepKind::kEnter || s.T == StepKind::kTab) ++keys;
  }
  chars = Keystrokes(plan) - keys;
  // Without a delay, each full 8 characters add 2 ms: 20 characters and Enter take 2 * 2 + 25 = 29
  // ms. With a delay of 10 they take 200 + 25 = 225 ms.
  auto perChars = keyDelayMs > 0 ? static_cast<int64_t>(chars) * keyDelayMs
                                 : static_cast<int64_t>(chars / 8) * 2;
  return std::chrono::milliseconds(perChars + static_cast<int64_t>(keys) * 25);
}

std::string StoppedMessage(const Progress& p) {
  return "Typing stopped after " + std::to_string(p.Count) +
         (p.Count == 1 ? " character: " : " characters: ") + p.Why;
}

// The stop check is ignored here: Type runs to its end, and success reports the whole plan as
// typed.
Result<Progress> Typer::TypeUntil(const Steps& plan, int keyDelayMs, const StopCheck&) {
  TL_TRY(Type(plan, keyDelayMs));
  return Progress{.Whole = true, .Count = Keystrokes(plan), .Why = {}, .Window = {}};
}

Result<Step> ReadStep(const json::Json& v) {
  Step s;
  std::string kind;
  json::Reader r(v);
  r.Get("t", kind).Get("v", s.V);
  if (!r.ok()) return Fail("bad step");
  s.T = StepKindFrom(kind);
  // An unknown kind is no error yet; its word is kept for Validate to name.
  if (s.T == StepKind::kUnknown) s.SentKind = std::move(kind);
  return s;
}

Result<Steps> ReadSteps(const json::Json& v) {
  Steps steps;
  // Null reads as no steps, which makes Plan fall back to the code.
  if (v.is_null()) return steps;
  if (!v.is_array()) return Fail("bad step");
  steps.reserve(v.size());
  for (const json::Json& e : v) {
    steps.push_back(TL_TRY(ReadStep(e)));
  }
  return steps;
}

json::Json ToJson(const Step& s) {
  json::Json j = {{"t", std::string(KindName(s))}};
  if (!s.V.empty()) j["v"] = s.V;
  return j;
}

}  // namespace tl::format
