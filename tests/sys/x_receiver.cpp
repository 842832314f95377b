// A small X11 application for the typing tests: one window that takes the input focus and
// writes every character it receives to standard output, "ready" first. Return comes out
// as a line feed, Tab as a tab. Its WM_CLASS is "tl-receiver", "TlReceiver".
//
// With "--keys" it reads only each event's key code and modifier state, never its text, and
// maps them through the keymap itself, as a remote-desktop or virtual-machine client does
// that sends the keys on to a far side with the same layout. Its copy of the keymap follows
// layout and group changes, not the change of a single key, so a key code that the typer
// remapped for one character comes out as U+FFFD, as on the far side.
//
// With "--repeats" it tells a held key's repeat from a new press as clients without
// detectable auto-repeat do (GTK's fallback, LibreOffice's X11 backend): a press of the key
// code just released, with the release's server time, is the key still held, and gives no
// character (those clients drop or merge it).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void put(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

std::string utf8(unsigned long cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The character of a key symbol, as the typer reads them; 0 for none.
unsigned long charOf(KeySym sym) {
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return sym;
  if (sym >= 0x01000100 && sym <= 0x0110FFFF) return sym & 0x00FFFFFF;
  if (sym == XK_EuroSign) return 0x20AC;
  return 0;
}

// The "--keys" reader: a keymap copy and the translation of one key event through it.
class KeyReader {
 public:
  explicit KeyReader(Display* d) : d_(d) {
    int op, ev, err, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, &op, &ev, &err, &major, &minor)) {
      std::fprintf(stderr, "x_receiver: no XKB\n");
      std::exit(1);
    }
    event_ = ev;
    unsigned all = XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask;
    XkbSelectEvents(d, XkbUseCoreKbd, all, all);
    XkbSelectEventDetails(d, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                          XkbGroupStateMask);
    load();
  }

  // Takes in an XKB event; true when it was one.
  bool take(XEvent& ev) {
    if (ev.type != event_) return false;
    auto& any = reinterpret_cast<XkbAnyEvent&>(ev);
    if (any.xkb_type == XkbNewKeyboardNotify) load();
    if (any.xkb_type == XkbMapNotify && reinterpret_cast<XkbMapNotifyEvent&>(ev).num_key_syms > 1)
      load();
    return true;
  }

  std::string text(const XKeyEvent& key) {
    unsigned consumed = 0;
    KeySym sym = NoSymbol;
    XkbTranslateKeyCode(desc_, static_cast<KeyCode>(key.keycode), key.state, &consumed, &sym);
    if ((key.state & ~consumed & LockMask) != 0) {
      KeySym lower, upper;
      XConvertCase(sym, &lower, &upper);
      sym = upper;
    }
    if (sym == XK_Return) return "\n";
    if (sym == XK_Tab) return "\t";
    if (IsModifierKey(sym)) return "";
    unsigned long cp = charOf(sym);
    return utf8(cp != 0 ? cp : 0xFFFD);
  }

 private:
  void load() {
    if (desc_ != nullptr) XkbFreeKeyboard(desc_, 0, True);
    desc_ = XkbGetMap(d_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (desc_ == nullptr) {
      std::fprintf(stderr, "x_receiver: cannot read the keymap\n");
      std::exit(1);
    }
  }

  Display* d_;
  int event_ = 0;
  XkbDescPtr desc_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  bool keysOnly = argc > 1 && std::strcmp(argv[1], "--keys") == 0;
  bool repeats = argc > 1 && std::strcmp(argv[1], "--repeats") == 0;
  std::setlocale(LC_ALL, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "x_receiver: cannot open display\n");
    return 1;
  }
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 100, 0, 0, 0);
  XClassHint hint{const_cast<char*>("tl-receiver"), const_cast<char*>("TlReceiver")};
  XSetClassHint(d, w, &hint);
  XStoreName(d, w, "Receiver");
  XSelectInput(d, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapWindow(d, w);
  for (XEvent ev;;) {
    XNextEvent(d, &ev);
    if (ev.type == MapNotify) break;
  }
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  KeyReader* keys = keysOnly ? new KeyReader(d) : nullptr;

  XIM im = XOpenIM(d, nullptr, nullptr, nullptr);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w,
                          XNFocusWindow, w, nullptr)
              : nullptr;
  if (ic == nullptr) std::fprintf(stderr, "x_receiver: no input context, reading key symbols\n");
  XSync(d, False);
  put("ready\n");

  // The key event before this one, for "--repeats".
  int lastType = 0;
  unsigned lastCode = 0;
  Time lastTime = 0;
  for (XEvent ev;;) {
    XNextEvent(d, &ev);
    if (keys != nullptr && keys->take(ev)) continue;
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      continue;
    }
    if (ev.type != KeyPress && ev.type != KeyRelease) continue;
    bool repeat = ev.type == KeyPress && lastType == KeyRelease && ev.xkey.keycode == lastCode &&
                  ev.xkey.time == lastTime;
    lastType = ev.type;
    lastCode = ev.xkey.keycode;
    lastTime = ev.xkey.time;
    if (ev.type != KeyPress || (repeats && repeat)) continue;
    if (keys != nullptr) {
      put(keys->text(ev.xkey));
      continue;
    }
    char buf[64];
    KeySym sym = NoSymbol;
    std::string text;
    if (ic != nullptr) {
      Status status;
      int n = Xutf8LookupString(ic, &ev.xkey, buf, sizeof buf - 1, &sym, &status);
      if (status == XLookupChars || status == XLookupBoth) text.assign(buf, static_cast<size_t>(n));
    } else {
      XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
      if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) text = utf8(sym);
      else if ((sym & 0xFF000000) == 0x01000000) text = utf8(sym & 0x00FFFFFF);
    }
    // g++ 12 -O3 warns falsely of an overlapping copy in these assignments of literals.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    if (sym == XK_Return || text == "\r") text = "\n";
    else if (sym == XK_Tab) text = "\t";
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    // TL_RECEIVER_DEBUG=1 tells which keys gave no text, and what the server holds for them.
    if (text.empty() && std::getenv("TL_RECEIVER_DEBUG")) {
      int per = 0;
      KeySym* now = XGetKeyboardMapping(d, static_cast<KeyCode>(ev.xkey.keycode), 1, &per);
      std::fprintf(stderr, "x_receiver: key %u gave symbol %#lx and no text; server has %#lx\n",
                   ev.xkey.keycode, sym, now && per > 0 ? now[0] : 0);
      if (now) XFree(now);
    }
    put(text);
  }
}
