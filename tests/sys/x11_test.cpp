// Typing for real: the typer posts through XTest into a private Xvfb server, and a small X
// application with the focus (x_receiver) writes out what it received.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/words.h"
#include "sys/native.h"
#include "sys/services.h"
#include "sys/typer.h"
#include "xvfb.h"

namespace tl::sys {
namespace {

using namespace std::chrono_literals;
using format::StepKind;
using format::Steps;
using tl::testing::Child;
using tl::testing::onPath;
using tl::testing::Xvfb;

class X11Typing : public ::testing::Test {
 protected:
  // The receiver's arguments.
  virtual std::vector<std::string> receiverArgs() const { return {TL_RECEIVER}; }

  void SetUp() override {
    if (!Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb_ = std::make_unique<Xvfb>();
    ASSERT_FALSE(xvfb_->Display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", xvfb_->Display().c_str(), 1);
    receiver_ = Child(receiverArgs(), {"DISPLAY=" + xvfb_->Display()});
    ASSERT_TRUE(receiver_.Started());
    std::string ready =
        receiver_.ReadUntil([](const std::string& s) { return s == "ready\n"; }, 20s);
    ASSERT_EQ(ready, "ready\n");
    receiver_.Take();
  }
  void TearDown() override { ::unsetenv("DISPLAY"); }

  // What the receiver got once it holds as many bytes as `want` (or 20 s passed).
  std::string received(const std::string& want) {
    std::string got =
        receiver_.ReadUntil([&](const std::string& s) { return s.size() >= want.size(); }, 20s);
    // Anything after the expected text would be a fault too.
    std::this_thread::sleep_for(100ms);
    got = receiver_.ReadUntil([](const std::string&) { return false; }, 1ms);
    receiver_.Take();
    return got;
  }

  // Sets the server's layout as a user would; false when setxkbmap failed.
  bool setLayout(const std::string& layout) {
    std::string cmd = "setxkbmap -display " + xvfb_->Display() + " " + layout;
    return std::system(cmd.c_str()) == 0;
  }

  std::unique_ptr<Xvfb> xvfb_;
  Child receiver_;
};

// A receiver that reads key codes and modifiers only, never the events' text.
class X11KeyCodes : public X11Typing {
 protected:
  std::vector<std::string> receiverArgs() const override { return {TL_RECEIVER, "--keys"}; }
};

const std::string kAscii =
    " !\"#$%&'()*+,-./"
    "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";

TEST_F(X11Typing, EveryCharacterArrivesInOrder) {
  PlatformTyper typer;
  Steps plan = {{StepKind::kText, "Ab1 x"},
                {StepKind::kTab, ""},
                {StepKind::kText, "\xc3\xa9"},
                {StepKind::kTab, ""},
                {StepKind::kText, "\xc3\x9f"},
                {StepKind::kEnter, ""},
                {StepKind::kText, "\xe2\x82\xac"},
                {StepKind::kTab, ""},
                {StepKind::kText, "\xe6\x97\xa5"},
                {StepKind::kEnter, ""},
                {StepKind::kText, "\xf0\x9f\x98\x80"},
                {StepKind::kEnter, ""}};
  ASSERT_TRUE(typer.Type(plan, 0));
  EXPECT_EQ(received("Ab1 x\t\xc3\xa9\t\xc3\x9f\n\xe2\x82\xac\t\xe6\x97\xa5\n\xf0\x9f\x98\x80\n"),
            "Ab1 x\t\xc3\xa9\t\xc3\x9f\n\xe2\x82\xac\t\xe6\x97\xa5\n\xf0\x9f\x98\x80\n");
  EXPECT_EQ(ForegroundTitle(), "TlReceiver");
  EXPECT_TRUE(Accessibility().trusted);
}

TEST_F(X11Typing, LongMixedTextsArriveExactly) {
  PlatformTyper typer;
  // Many characters the layout lacks, several repeated, and a run of plain ones at delay 0.
  std::string text =
      "Gr\xc3\xbc\xc3\x9f"
      "e aus K\xc3\xb6ln: 12,50 \xe2\x82\xac \xe2\x80\x94 "
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83"
      "\x88 "
      "\xf0\x9f\x98\x80\xf0\x9f\x91\x8d \xe2\x82\xac\xe2\x82\xac \xc3\xa9\xc3\xa8\xc3\xaa "
      "\xce\xb1\xce\xb2\xce\xb3 \xd0\x96\xd0\xb8\xd0\xb2 ";
  for (int i = 0; i < 10; ++i) text += "The quick brown fox jumps over the lazy dog 0123456789. ";
  ASSERT_TRUE(typer.Type({{StepKind::kText, text}, {StepKind::kEnter, ""}}, 0));
  EXPECT_EQ(received(text + "\n"), text + "\n");
}

TEST_F(X11Typing, LentKeysAreGivenBack) {
  PlatformTyper typer;
  ASSERT_TRUE(typer.Type({{StepKind::kText, "\xe2\x82\xac\xe6\x97\xa5"}}, 0));
  EXPECT_EQ(received("\xe2\x82\xac\xe6\x97\xa5"), "\xe2\x82\xac\xe6\x97\xa5");

  Display* d = XOpenDisplay(xvfb_->Display().c_str());
  ASSERT_NE(d, nullptr);
  auto lent = [&] {
    int min, max, per;
    XDisplayKeycodes(d, &min, &max);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    int n = 0;
    for (int i = 0; i < (max - min + 1) * per; ++i)
      n += syms[i] == 0x010020AC || syms[i] == 0x010065E5;
    XFree(syms);
    return n;
  };
  EXPECT_GT(lent(), 0) << "given back before the application could read the key";
  for (int i = 0; i < 100 && lent() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lent(), 0);
  XCloseDisplay(d);
}

TEST_F(X11Typing, EachScanFollowsTheLayoutSetBeforeIt) {
  if (onPath("setxkbmap").empty()) GTEST_SKIP() << "setxkbmap is not installed";
  PlatformTyper typer;
  // Every ASCII symbol, letters that move between layouts, accented letters some layouts
  // have as keys, the euro sign (AltGr), and characters no layout has.
  std::string text = "HA112 qwaz yz @#1 " + kAscii +
                     " \xc3\xa9\xc3\xa8\xc3\xa0\xc3\xa7\xc3\xb9 \xc3\x9f\xc3\xbc\xc3\xb6"
                     "\xc3\x84 \xe2\x82\xac \xe6\x97\xa5 \xf0\x9f\x98\x80";
  for (const char* layout : {"us", "fr", "de", "us"}) {
    ASSERT_TRUE(setLayout(layout)) << layout;
    ASSERT_TRUE(typer.Type({{StepKind::kText, text},
                            {StepKind::kTab, ""},
                            {StepKind::kText, "Zz"},
                            {StepKind::kEnter, ""}},
                           0));
    EXPECT_EQ(received(text + "\tZz\n"), text + "\tZz\n") << layout;
  }
  // The setting off: the same text arrives too.
  PlatformTyper unicode([] { return false; });
  ASSERT_TRUE(setLayout("fr"));
  ASSERT_TRUE(unicode.Type({{StepKind::kText, text}}, 0));
  EXPECT_EQ(received(text), text);
}

// The layout's map is made once per layout, whichever thread reads it: the same map comes
// back until the layout changes.
TEST_F(X11Typing, TheLayoutMapIsKeptUntilTheLayoutChanges) {
  if (onPath("setxkbmap").empty()) GTEST_SKIP() << "setxkbmap is not installed";
  ASSERT_TRUE(setLayout("us"));
  LayoutCache cache;
  std::shared_ptr<const KeyMap> first = cache.Read();
  ASSERT_NE(first, nullptr);
  std::shared_ptr<const KeyMap> other;
  std::thread reader([&] { other = cache.Read(); });
  std::shared_ptr<const KeyMap> again = cache.Read();
  reader.join();
  EXPECT_EQ(again, first);
  EXPECT_EQ(other, first);
  ASSERT_TRUE(setLayout("de"));
  std::shared_ptr<const KeyMap> changed = cache.Read();
  ASSERT_NE(changed, nullptr);
  EXPECT_NE(changed, first);
}

TEST_F(X11KeyCodes, EverythingTheLayoutTypesArrivesByKeyCode) {
  if (onPath("setxkbmap").empty()) GTEST_SKIP() << "setxkbmap is not installed";
  PlatformTyper typer;
  struct Case {
    const char* layout;
    std::string keys;   // what the layout types with no modifier or Shift
    std::string other;  // what it does not: arrives on a remapped key, unreadable by key code
  };
  const std::string q = "\xef\xbf\xbd";  // U+FFFD
  std::vector<Case> cases = {
      {"us", "HA112 qwaz yz " + kAscii, "\xc3\xa9\xe2\x82\xac"},
      {"fr",
       "HA112 qwaz yz azertyuiop qsdfghjklm wxcvbn AZERTY 1234567890 "
       "&\xc3\xa9\"'(-\xc3\xa8_\xc3\xa7\xc3\xa0)= \xc2\xb0+ $\xc2\xa3 \xc3\xb9% *\xc2\xb5 ,;:! "
       "?./\xc2\xa7 <>",
       "@#\xe2\x82\xac"},
      {"de",
       "HA112 qwaz yz qwertzuiop\xc3\xbc+ asdfghjkl\xc3\xb6\xc3\xa4# yxcvbnm,.- QWERTZ "
       "1234567890\xc3\x9f !\"\xc2\xa7$%&/()=? \xc2\xb0*'_:;<> \xc3\x9c\xc3\x96\xc3\x84",
       "@\xe2\x82\xac{"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(setLayout(c.layout)) << c.layout;
    ASSERT_TRUE(typer.Type({{StepKind::kText, c.keys}, {StepKind::kEnter, ""}}, 0));
    EXPECT_EQ(received(c.keys + "\n"), c.keys + "\n") << c.layout;
    ASSERT_TRUE(typer.Type({{StepKind::kText, c.other}}, 0));
    std::string unreadable;
    for (size_t i = 0; i < c.other.size();
         i += (c.other[i] & 0x80) ? ((c.other[i] & 0xE0) == 0xC0 ? 2 : 3) : 1)
      unreadable += q;
    EXPECT_EQ(received(unreadable), unreadable) << c.layout;
  }
}

TEST_F(X11KeyCodes, FollowsTheLayoutGroupAndCapsLock) {
  if (onPath("setxkbmap").empty()) GTEST_SKIP() << "setxkbmap is not installed";
  ASSERT_TRUE(setLayout("-layout us,de"));
  PlatformTyper typer;
  const std::string text = "zy Zy 1! @ \xc3\x9f";  // ß: a key of the second group only
  Display* d = XOpenDisplay(xvfb_->Display().c_str());
  ASSERT_NE(d, nullptr);
  struct Case {
    unsigned group;
    bool capsLock;
    std::string want;  // what arrives by key code; U+FFFD where a key code was lent
  } cases[] = {{0, false, "zy Zy 1! @ \xef\xbf\xbd"},
               {1, false, "zy Zy 1! \xef\xbf\xbd \xc3\x9f"},
               // With Caps Lock the German key gives capital sharp s, so ß is lent a key.
               {1, true, "zy Zy 1! \xef\xbf\xbd \xef\xbf\xbd"},
               {0, true, "zy Zy 1! @ \xef\xbf\xbd"}};
  for (const Case& c : cases) {
    XkbLockGroup(d, XkbUseCoreKbd, c.group);
    XkbLockModifiers(d, XkbUseCoreKbd, LockMask, c.capsLock ? LockMask : 0);
    XSync(d, False);
    ASSERT_TRUE(typer.Type({{StepKind::kText, text}}, 0));
    EXPECT_EQ(received(c.want), c.want) << "group " << c.group << " caps lock " << c.capsLock;
  }
  XCloseDisplay(d);
}

// A receiver that takes a press of the key just released, at the release's server time,
// for a held key's repeat, as clients without detectable auto-repeat do.
class X11Repeats : public X11Typing {
 protected:
  std::vector<std::string> receiverArgs() const override { return {TL_RECEIVER, "--repeats"}; }
};

TEST_F(X11Repeats, AKeyTypedTwiceInARowArrivesTwice) {
  // Layout keys, Shift between two presses of one key, lent keys, Return and Tab, each twice.
  const std::string text = "4006381333931 Rn aabbccdd 11223344 zz aA !! BURST11";
  const Steps plan = {{StepKind::kText, text},
                      {StepKind::kTab, ""},
                      {StepKind::kTab, ""},
                      {StepKind::kText, "\xe2\x82\xac\xe2\x82\xac\xe6\x97\xa5\xe6\x97\xa5"},
                      {StepKind::kEnter, ""},
                      {StepKind::kEnter, ""}};
  const std::string want = text + "\t\t\xe2\x82\xac\xe2\x82\xac\xe6\x97\xa5\xe6\x97\xa5\n\n";
  for (bool asKeys : {true, false}) {
    PlatformTyper typer([asKeys] { return asKeys; });
    ASSERT_TRUE(typer.Type(plan, 0));
    EXPECT_EQ(received(want), want) << "as keys " << asKeys;
  }
}

// Keys held on the test's own connection, as a user's would be on the keyboard.
class HeldKeys {
 public:
  explicit HeldKeys(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~HeldKeys() {
    if (d_ == nullptr) return;
    for (KeyCode k : held_) XTestFakeKeyEvent(d_, k, False, CurrentTime);
    XCloseDisplay(d_);
  }
  bool Hold(KeySym sym) {
    KeyCode k = XKeysymToKeycode(d_, sym);
    if (k == 0) return false;
    XTestFakeKeyEvent(d_, k, True, CurrentTime);
    XSync(d_, False);
    held_.push_back(k);
    return true;
  }
  // Lets go of a held key, or presses it again.
  void Release(KeySym sym) {
    KeyCode k = XKeysymToKeycode(d_, sym);
    XTestFakeKeyEvent(d_, k, False, CurrentTime);
    XSync(d_, False);
    std::erase(held_, k);
  }
  bool Down(KeySym sym) {
    char keys[32];
    XQueryKeymap(d_, keys);
    KeyCode k = XKeysymToKeycode(d_, sym);
    return (keys[k / 8] & (1 << (k % 8))) != 0;
  }
  // Whether every held key is down now.
  bool AllDown() {
    char keys[32];
    XQueryKeymap(d_, keys);
    for (KeyCode k : held_) {
      if ((keys[k / 8] & (1 << (k % 8))) == 0) return false;
    }
    return true;
  }
  Display* display() { return d_; }

 private:
  Display* d_;
  std::vector<KeyCode> held_;
};

TEST_F(X11Typing, HeldModifiersNeitherChangeTheTextNorMakeShortcutsAndAreHeldAgain) {
  struct Case {
    const char* layout;
    std::vector<KeySym> held;
    std::string text;
  } cases[] = {
      {"us", {XK_Shift_L}, "1234567890av"},
      {"us", {XK_Control_L}, "av 1234567890"},
      {"us", {XK_Control_L, XK_Shift_R, XK_Alt_L}, "av Q1"},
      {"us", {XK_Super_L}, "av"},
      // AltGr: q, e and 7 would be @, the euro sign and {.
      {"de", {XK_ISO_Level3_Shift}, "qe7 Qy"},
  };
  bool layouts = !onPath("setxkbmap").empty();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.text);
    if (std::string(c.layout) != "us" && !layouts) continue;
    if (layouts) {
      ASSERT_TRUE(setLayout(c.layout));
    }
    PlatformTyper typer;
    HeldKeys held(xvfb_->Display());
    for (KeySym k : c.held) ASSERT_TRUE(held.Hold(k));
    ASSERT_TRUE(held.AllDown());
    ASSERT_TRUE(
        typer.Type({{StepKind::kText, c.text}, {StepKind::kTab, ""}, {StepKind::kEnter, ""}}, 0));
    EXPECT_EQ(received(c.text + "\t\n"), c.text + "\t\n");
    EXPECT_TRUE(held.AllDown()) << "held again after the scan";
  }
}

TEST_F(X11Typing, AModifierLetGoOfDuringTheScanIsNotPressedAgain) {
  PlatformTyper typer;
  HeldKeys held(xvfb_->Display());
  ASSERT_TRUE(held.Hold(XK_Control_L));
  ASSERT_TRUE(held.Hold(XK_Shift_L));
  // Capitals: our own presses and releases of Shift are not the user's.
  const std::string text = "abcdefABCDEF12";
  int asked = 0;
  // The user lets go of Control between the 6th and the 7th character.
  auto r = typer.TypeUntil({{StepKind::kText, text}, {StepKind::kTab, ""}}, 0, [&] {
    if (++asked == 7) held.Release(XK_Control_L);
    return std::string();
  });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->Whole);
  EXPECT_EQ(received(text + "\t"), text + "\t");
  EXPECT_FALSE(held.Down(XK_Control_L)) << "let go, so not pressed again";
  EXPECT_TRUE(held.Down(XK_Shift_L)) << "still held, so held again";
}

TEST_F(X11Typing, AnotherWindowInFrontStopsTheScanBetweenTwoKeys) {
  Display* d = XOpenDisplay(xvfb_->Display().c_str());
  ASSERT_NE(d, nullptr);
  Window other = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 200, 300, 100, 0, 0, 0);
  XClassHint hint{const_cast<char*>("tl-other"), const_cast<char*>("TlOther")};
  XSetClassHint(d, other, &hint);
  XSelectInput(d, other, KeyPressMask | StructureNotifyMask);
  XMapWindow(d, other);
  for (XEvent ev;;) {
    XNextEvent(d, &ev);
    if (ev.type == MapNotify) break;
  }
  std::string text;
  while (text.size() < 200) text += "abcdefghij";
  PlatformTyper typer;
  int asked = 0;
  // The focus moves to the other window before the 11th character, between two keys: once
  // the 10th has reached the receiver, since the server may take this connection's focus
  // change before the typer's last keys otherwise.
  auto r = typer.TypeUntil({{StepKind::kText, text}, {StepKind::kEnter, ""}}, 0, [&] {
    if (++asked == 11) {
      (void)receiver_.ReadUntil([](const std::string& s) { return s.size() >= 10; }, 20s);
      XSetInputFocus(d, other, RevertToParent, CurrentTime);
      XSync(d, False);
    }
    return std::string();
  });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (format::Progress{.Whole = false,
                                  .Count = 10,
                                  .Why = "the window changed to \"TlOther\"",
                                  .Window = "TlOther"}));
  EXPECT_EQ(received(text.substr(0, 10)), text.substr(0, 10));
  // Not one key went to the other window.
  XSync(d, False);
  int keys = 0;
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    keys += ev.type == KeyPress;
  }
  EXPECT_EQ(keys, 0);

  // The next scan begins in the window now in front and goes there whole.
  ASSERT_TRUE(typer.Type({{StepKind::kText, "ab"}}, 0));
  XSync(d, False);
  for (int i = 0; i < 100 && keys < 2; ++i) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      keys += ev.type == KeyPress;
    }
    if (keys < 2) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(keys, 2);
  XCloseDisplay(d);
}

TEST_F(X11Typing, WithoutADisplayNothingIsTyped) {
  PlatformTyper typer;
  ::unsetenv("DISPLAY");
  Result<void> err = typer.Type({{StepKind::kText, "lost"}, {StepKind::kEnter, ""}}, 0);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, kWords.NoTyping);
  EXPECT_EQ(ForegroundTitle(), "");
  EXPECT_FALSE(Accessibility().trusted);
  ::setenv("DISPLAY", ":99999", 1);  // a display that does not answer
  EXPECT_FALSE(typer.Type({{StepKind::kText, "lost"}}, 0));

  // Back on the server: the receiver got only what came after.
  ::setenv("DISPLAY", xvfb_->Display().c_str(), 1);
  ASSERT_TRUE(typer.Type({{StepKind::kText, "x"}}, 0));
  EXPECT_EQ(received("x"), "x");
}

TEST(X11NoDisplay, TypeAnswersTheAccessibilityMessage) {
  ::unsetenv("DISPLAY");
  PlatformTyper typer;
  for (const Steps& plan : {Steps{}, Steps{{StepKind::kText, "abc"}, {StepKind::kTab, ""}}}) {
    Result<void> err = typer.Type(plan, 0);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message, kWords.NoTyping);
  }
  EXPECT_EQ(tl_ax_trusted(0), 0);
  EXPECT_EQ(tl_post_unicode(nullptr, 0), 0);
  const uint16_t a = 'a';
  EXPECT_EQ(tl_post_unicode(&a, 1), 0);
  EXPECT_EQ(tl_post_key(Key::Return), 0);
  EXPECT_EQ(tl_front_app(), nullptr);
}

}  // namespace
}  // namespace tl::sys
