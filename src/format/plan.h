#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tl::format {

// What a step does. JSON names the kinds "text", "enter" and "tab" (exact, lower case).
enum class StepKind {
  kText,     // types the characters of its V
  kEnter,    // presses Return
  kTab,      // presses Tab
  kUnknown,  // any other kind as sent: Validate refuses it, Plan leaves it out
};

// The JSON name of `k`: "text", "enter" or "tab"; "" for kUnknown.
[[nodiscard]] std::string_view ToString(StepKind k);
// The kind JSON names `word` (exact, lower case); kUnknown for any other text.
[[nodiscard]] StepKind StepKindFrom(std::string_view word);

// One step of a scan's formatting list and, after planning, one step of a plan. The texts
// are UTF-8.
struct Step {
  StepKind T = StepKind::kUnknown;  // the kind
  std::string V;                    // for kText, the characters to type; ignored otherwise
  std::string SentKind{};           // for kUnknown, the kind as sent (Validate quotes it)
  bool operator==(const Step&) const = default;
};

// The kind of `s` as JSON names it: ToString(s.T), or the kind as sent for kUnknown.
[[nodiscard]] std::string_view KindName(const Step& s);

// An ordered list of steps: a scan's formatting list as it arrived, or a plan to type.
using Steps = std::vector<Step>;

// Limits of one scan, in bytes of UTF-8.
inline constexpr size_t kMaxCodeBytes = 4096;
inline constexpr size_t kMaxSteps = 32;
inline constexpr size_t kMaxTextBytes = 8192;  // the V of all kText steps together

// Checks a scan as it arrived, before any cleaning. Returns the first failure, in this
// order: "code too long", "code is not UTF-8", "too many steps", then per step in order
// "text is not UTF-8" or "unknown step <kind as sent>", and last "text too long".
[[nodiscard]] Result<void> Validate(std::string_view code, const Steps& steps);

// The code as it is logged and, for a scan without steps, typed: the C0 and C1 control
// characters (U+0000-U+001F, U+0080-U+009F), DEL, U+FFFD and every byte that is not valid
// UTF-8 dropped, then Unicode white space trimmed at both ends. The result is valid UTF-8.
[[nodiscard]] std::string Clean(std::string_view code);

// A text that is shown but never typed (a phone's name, a barcode format), as Clean makes
// it, with these also dropped wherever they stand: the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and U+2028, U+2029. The result is valid UTF-8.
[[nodiscard]] std::string CleanLabel(std::string_view text);

// The longest start of `text` (valid UTF-8) that is at most `maxBytes` bytes long and ends
// at a character boundary.
[[nodiscard]] std::string CutUTF8(std::string_view text, size_t maxBytes);

// The text with the same characters dropped as by Clean, but nothing trimmed. The result is
// valid UTF-8.
[[nodiscard]] std::string stripControl(std::string_view text);

// `text` with every group separator (U+001D, which GS1 codes put between their fields) replaced
// by `with`, so the field boundary survives the cleaning that drops control characters.
// `with` empty leaves the text as it is (the cleaning then drops them).
[[nodiscard]] std::string ReplaceGroupSeparators(std::string_view text, std::string_view with);
// The same for the code and every kText step of a formatting list.
void ReplaceGroupSeparators(std::string& code, Steps& steps, std::string_view with);

// The plan of a scan that passed Validate as it will be typed: its group separators replaced
// by `with`, the result checked against Validate's limits again (a 16-byte separator makes a
// code 16 times longer), then Plan. Error "code too long" or "text too long" when the
// replaced scan is beyond them.
[[nodiscard]] Result<Steps> PlanScan(std::string code, Steps steps, std::string_view with);

// The plan to type for a code and its formatting list, which should have passed Validate.
// The plan holds no kUnknown steps, no empty or adjacent kText steps, and no V on
// kEnter/kTab. With steps, the steps alone say what is typed; without steps,
// or when the steps plan to nothing, it is the cleaned code (or empty when that is empty).
[[nodiscard]] Steps Plan(std::string_view code, const Steps& steps);

// The plan as one line for the log and the phone: text as is, "enter" as " ⏎", "tab" as
// " ⇥ ", unknown kinds as nothing, the whole trimmed of white space at both ends.
[[nodiscard]] std::string Preview(const Steps& plan);

// The keystrokes of a plan: its characters (UTF-8 decoded, a byte that is not UTF-8 counting
// as one) and its Return and Tab keys.
[[nodiscard]] size_t Keystrokes(const Steps& plan);

// The first `count` keystrokes of `plan`, as a plan (all of it when it has no more).
[[nodiscard]] Steps Head(const Steps& plan, size_t count);

// The longest one scan may take to type on the schedule.
inline constexpr std::chrono::milliseconds kMaxTypingTime{30'000};

// The time the typing schedule gives `plan` at `keyDelayMs`: `keyDelayMs` per character when
// above 0, else 2 ms per 8 characters; 25 ms per Return or Tab. Posting the events takes
// some more on top.
[[nodiscard]] std::chrono::milliseconds ScheduledTime(const Steps& plan, int keyDelayMs);

// Reads one step from JSON: an object whose members "t" and "v" (names matched without
// regard to case, unknown members ignored) are strings or null; null counts as an empty step.
// A "t" that names no kind (null or absent too) gives kUnknown with the text as sent.
// Error: "bad step" for anything else.
[[nodiscard]] Result<Step> ReadStep(const json::Json& v);

// Reads a formatting list: an array of steps as ReadStep reads them, or null for none.
// Error: "bad step" for anything else.
[[nodiscard]] Result<Steps> ReadSteps(const json::Json& v);

// The JSON form of a step: {"t": KindName}, with "v" added only when V is not empty.
[[nodiscard]] json::Json ToJson(const Step& s);

// Asked by a typer between two keystrokes: empty to go on, else why typing stops there (it
// ends the phone's message "Typing stopped after N characters: ...").
using StopCheck = std::function<std::string()>;

// How far a plan was typed.
struct Progress {
  bool Whole = true;   // typed to its end
  size_t Count = 0;    // keystrokes posted (see Keystrokes)
  std::string Why;     // when not Whole: why it stopped, e.g. the window changed to "XTerm"
  std::string Window;  // when another window came to the front: its application (may be empty)

  bool operator==(const Progress&) const = default;
};

// The sentence for a plan cut short: "Typing stopped after N characters: " and the reason
// ("1 character" for one).
[[nodiscard]] std::string StoppedMessage(const Progress& p);

// The keystroke output: types a plan into the frontmost application before returning.
// Calls must not overlap (their keystrokes would interleave); the caller serialises them.
class Typer {
 public:
  virtual ~Typer() = default;

  // Types `plan`, pausing `keyDelayMs` milliseconds after each character; 0 or less means
  // no pause. Returns none, or an error whose message is shown to the user.
  [[nodiscard]] virtual Result<void> Type(const Steps& plan, int keyDelayMs) = 0;

  // Types `plan` as Type does, but stops between two keystrokes when `stop` (may be empty)
  // gives a reason or another window comes to the front, and says how far it got; the
  // error is Type's. This default, for a typer that cannot stop, types the whole plan.
  [[nodiscard]] virtual Result<Progress> TypeUntil(const Steps& plan, int keyDelayMs,
                                                   const StopCheck& stop);
};

}  // namespace tl::format
