// The Linux menu-bar facility: a StatusNotifierItem (org.kde.StatusNotifierItem) with its
// menu (com.canonical.dbusmenu) on the D-Bus session bus, which the tray hosts of KDE
// Plasma, XFCE, Cinnamon, MATE and GNOME's AppIndicator extension show. It registers with
// org.kde.StatusNotifierWatcher, and again whenever a watcher appears (a panel started
// after us at login, or restarted). Without a session bus or a tray host it keeps the menu
// in memory and says so once. Either way SIGTERM and SIGHUP (what a desktop session sends
// at logout) end it as the system ending the program, and Ctrl-C (SIGINT) as the user
// choosing Quit.
//
// libdbus-1 rather than GDBus or sd-bus: it is the bus's reference library, on every
// desktop, needs no GLib main loop and no systemd, and its connection's descriptor joins
// the poll loop below with the signal and wake-up pipes. Every bus call happens on the
// loop's thread; the other threads change the state under `mu_` and wake the loop, which
// tells the host.
#include <dbus/dbus.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "base/gcc_restrict.h"
#include "base/mutex.h"
#include "sys/tray.h"

namespace tl::sys {
namespace {

// These names do double duty. message() tells the two registered objects apart by comparing the
// called path with kMenuPath, and the item's Menu property hands that same path to the host.
// kWatcher is at once the bus name to call, the interface of its methods and signals, and the name
// looked for in NameOwnerChanged.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";

// connectBus() and filter() share this one text because note() compares whole lines: the same
// state found by two routes is then printed once.
const char* const kNoHost =
    "no tray host on the session bus: Tallowin runs without an icon; press Ctrl-C in its "
    "terminal to quit it, or start Tallowin again to open its page";

// At file scope because a signal handler gets no object to work on. Run() creates the pipe on
// first use and leaves it open, so a later Run() finds it ready. While it is -1 no handler is
// installed.
int signalPipe[2] = {-1, -1};

// Turns a signal into a byte that the poll loop can wait for. A handler may call just
// async-signal-safe functions, and write() is one, whereas taking `mu_`, calling libdbus or
// running the exit callback here could deadlock or corrupt state.
extern "C" void onEndSignal(int sig) {
  int saved = errno;
  // loop() reads this byte back: 'q' ends it quietly, as Quit() does, and 's' makes it call the
  // exit callback first.
  char b = sig == SIGINT ? 'q' : 's';
  // Fails only when the pipe is full, and then a wake-up is waiting already.
  (void)!::write(signalPipe[1], &b, 1);
  // write() may set errno, and the interrupted code could be just about to read its own value.
  errno = saved;
}

// An icon as the protocol carries it: ARGB32 in network byte order, row by row.
struct Pixmap {
  // `argb` holds width * height * 4 bytes with no row padding, or is empty when there is no
  // picture; appendPixmaps() tests the string, not the sizes.
  int width = 0, height = 0;
  std::string argb;
};

// The template image (black drawing on transparent) redrawn in `rgb` with a dark outline,
// so it reads on light and dark panels alike; empty when the PNG cannot be read.
Pixmap tinted(std::string_view png, uint32_t rgb) {
  // Uses libpng's simplified API: begin reads the header, the format is then set, and finish_read
  // converts whatever the PNG holds into that format. PNG_FORMAT_ARGB puts the bytes of a pixel in
  // memory as A, R, G, B, which is already the order the protocol wants, so no byte swapping
  // follows.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return {};
  img.format = PNG_FORMAT_ARGB;
  // Bounds the memory and the work before anything is allocated: at the limit the buffer is 512 *
  // 512 * 4 = 1,048,576 bytes, and the outline pass below reads 25 alphas for every pixel.
  if (img.width == 0 || img.height == 0 || img.width > 512 || img.height > 512) {
    // A successful begin leaves read state allocated inside `img`. finish_read would release it,
    // so a return before that has to free it.
    png_image_free(&img);
    return {};
  }
  std::string px(PNG_IMAGE_SIZE(img), '\0');
  // The null background is allowed because the format keeps its alpha channel, and a row stride of
  // 0 means tightly packed rows, which the index arithmetic below relies on.
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) {
    png_image_free(&img);
    return {};
  }
  int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  // Reads the alpha byte, the first of the four. With w = 16, pixel (3, 2) starts at (2 * 16 + 3)
  // * 4 = 140. Outside the image it answers 0, so the outline scan needs no special case at the
  // borders.
  auto alpha = [&](int x, int y) -> uint8_t {
    if (x < 0 || y < 0 || x >= w || y >= h) return 0;
    return static_cast<uint8_t>(px[(static_cast<size_t>(y) * w + x) * 4]);
  };
  Pixmap out{w, h, std::string(px.size(), '\0')};
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      // `ring` becomes the strongest alpha in the 5 by 5 square around the pixel, so the outline
      // reaches two pixels beyond the ink, diagonals included.
      uint8_t a = alpha(x, y), ring = 0;
      for (int dy = -2; dy <= 2; dy++)
        for (int dx = -2; dx <= 2; dx++) ring = std::max(ring, alpha(x + dx, y + dy));
      // An empty pixel beside fully opaque ink has a = 0 and ring = 255, so its alpha is 255 * 3 /
      // 4 = 191 and its colour 0x202020. A fully opaque pixel keeps 255 and takes `rgb`; 0xffa000
      // splits into the bytes ff, a0, 00. With no ink within reach the alpha stays 0.
      char* p = &out.argb[(static_cast<size_t>(y) * w + x) * 4];
      // The drawing where the template has ink, a dark ring around it.
      p[0] = static_cast<char>(std::max(a, static_cast<uint8_t>(ring * 3 / 4)));
      p[1] = static_cast<char>(a ? (rgb >> 16) & 0xff : 0x20);
      p[2] = static_cast<char>(a ? (rgb >> 8) & 0xff : 0x20);
      p[3] = static_cast<char>(a ? rgb & 0xff : 0x20);
    }
  }
  return out;
}

// A reply or signal under construction; libdbus only fails to append when out of memory,
// which ends the process anyway, so the appends are not checked one by one.
struct Writer {
  // The root position in the message, set by the constructor that takes one. The append methods
  // are told their iterator explicitly, since most values go into a nested container; a
  // default-constructed Writer serves for those alone, and its `it` must not be used.
  DBusMessageIter it;
  explicit Writer(DBusMessage* m) { dbus_message_iter_init_append(m, &it); }
  Writer() = default;

  // libdbus takes the address of the value, which for a string or path means the address of the
  // char pointer. It copies the text into the message, so `s` need not outlive the call.
  void str(DBusMessageIter& at, const char* s) {
    dbus_message_iter_append_basic(&at, DBUS_TYPE_STRING, &s);
  }
  void path(DBusMessageIter& at, const char* s) {
    dbus_message_iter_append_basic(&at, DBUS_TYPE_OBJECT_PATH, &s);
  }
  void i32(DBusMessageIter& at, int32_t v) {
    dbus_message_iter_append_basic(&at, DBUS_TYPE_INT32, &v);
  }
  void u32(DBusMessageIter& at, uint32_t v) {
    dbus_message_iter_append_basic(&at, DBUS_TYPE_UINT32, &v);
  }
  void boolean(DBusMessageIter& at, bool v) {
    // A D-Bus boolean is read through the pointer as a 32-bit dbus_bool_t. Passing the address of
    // a one-byte bool would make libdbus read past it.
    dbus_bool_t b = v;
    dbus_message_iter_append_basic(&at, DBUS_TYPE_BOOLEAN, &b);
  }
};

// Opens `sig` as a container inside `at`.
struct Open {
  // While a container is open its parent iterator must not be appended to, and containers must
  // close innermost first. Block scope gives both: destructors run in reverse order of
  // declaration. It also lets a function say `return reply` with containers still open, as they
  // close before the caller gets the message to send.
  DBusMessageIter& parent;
  DBusMessageIter in;
  // `sig` describes the contents for arrays and variants. For structs and dict entries libdbus
  // requires a null pointer, because their contents are typed by what gets appended.
  Open(DBusMessageIter& at, int type, const char* sig) : parent(at) {
    dbus_message_iter_open_container(&parent, type, sig, &in);
  }
  ~Open() { dbus_message_iter_close_container(&parent, &in); }
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
};

void appendPixmaps(DBusMessageIter& at, const Pixmap& p) {
  // The array is opened before the test for emptiness, so a missing picture still yields a valid
  // a(iiay) with no elements. A property or struct field of that type cannot simply be left out.
  Open arr(at, DBUS_TYPE_ARRAY, "(iiay)");
  if (p.argb.empty()) return;
  Open st(arr.in, DBUS_TYPE_STRUCT, nullptr);
  Writer w;
  w.i32(st.in, p.width);
  w.i32(st.in, p.height);
  Open bytes(st.in, DBUS_TYPE_ARRAY, "y");
  // The fixed-array call wants the address of a pointer to the data, hence the named variable. It
  // appends the whole block at once instead of byte by byte.
  const char* data = p.argb.data();
  dbus_message_iter_append_fixed_array(&bytes.in, DBUS_TYPE_BYTE, &data,
                                       static_cast<int>(p.argb.size()));
}

// dbusmenu labels take "_" as the mnemonic mark; ours have none.
std::string menuLabel(const std::string& title) {
  // Doubling the mark makes the host show it literally: "a_b" is sent as "a__b" and displayed as
  // "a_b". Unescaped, the underscore would vanish and the b become a shortcut key.
  std::string out;
  for (char c : title) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// D-Bus strings must be valid UTF-8, and libdbus treats handing it anything else as a programming
// error, so text is tested before it is stored for sending.
bool validUTF8(const std::string& s) { return dbus_validate_utf8(s.c_str(), nullptr); }

// The setters store the new state under `mu_`, mark what kind of thing changed in `dirty_` and
// write a byte to the wake pipe. The loop in Run() then sends short change signals through
// tellHost(), and the host answers by calling back for the details, which onMessage() routes to
// properties() or menuCall(), reading the state as it is by then. Registration runs the other way:
// registerItem() and askHost() send calls without waiting, and filter() recognises their replies
// by serial number. Handles are indexes into `items_`, which grows but never shrinks, so a handle
// stays valid for the object's life.
class LinuxTray final : public Tray {
 public:
  LinuxTray() {
    // libdbus sets up its global locks lazily on first use; done here, on the thread that
    // makes the tray, before the loop's thread or any other bus user can race to it.
    dbus_threads_init_default();
    // Non-blocking at both ends: a writer never stalls on a full pipe, and the loop can drain the
    // wake pipe until read() fails. If a pipe cannot be made its ends stay -1, which the writers
    // test for and poll() ignores.
    for (int* p : {quitPipe_, wakePipe_})
      if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) p[0] = p[1] = -1;
  }
  ~LinuxTray() override {
    // Run() must have returned, and no other thread may still be calling setters: they would write
    // to descriptors closed here, whose numbers may by then belong to something else.
    for (int fd : {quitPipe_[0], quitPipe_[1], wakePipe_[0], wakePipe_[1]})
      if (fd >= 0) ::close(fd);
  }

  // Blocks the calling thread until Quit(), a signal or a failing poll() ends the loop. `ready`
  // runs on a thread of its own, so it can build the menu and take its time while the loop already
  // answers the host. It is joined before Run() returns, so a `ready` that does not finish holds
  // Run() up.
  void Run(std::function<void()> ready, std::function<void()> exit) override {
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
      signalPipe[0] = signalPipe[1] = -1;
    struct sigaction sa {
    }, oldTerm{}, oldHup{}, oldInt{};
    sa.sa_handler = onEndSignal;
    sigemptyset(&sa.sa_mask);
    // Without the pipe a handler would have nowhere to write and would merely swallow the signal,
    // so the previous dispositions are left in place.
    bool handled = signalPipe[1] >= 0;
    if (handled) {
      ::sigaction(SIGTERM, &sa, &oldTerm);
      ::sigaction(SIGHUP, &sa, &oldHup);
      // Set even when a script started us with SIGINT ignored: Ctrl-C must still quit.
      ::sigaction(SIGINT, &sa, &oldInt);
    }

    // Comes before `ready` starts, so the bus fields are set up on this thread while no other
    // thread of the tray is running. Items added afterwards reach the host through the wake pipe.
    connectBus();
    std::thread readyThread(std::move(ready));
    loop(exit);
    readyThread.join();
    // A private connection has to be closed explicitly before its last reference goes. `bus_` is
    // already null here when there was never a bus or when loop() dropped a lost one.
    if (bus_) {
      dbus_connection_close(bus_);
      dbus_connection_unref(bus_);
      bus_ = nullptr;
    }
    if (handled) {
      ::sigaction(SIGTERM, &oldTerm, nullptr);
      ::sigaction(SIGHUP, &oldHup, nullptr);
      ::sigaction(SIGINT, &oldInt, nullptr);
    }
  }

  void SetTemplateIcon(std::string_view png) override {
    {
      // Both tinted versions are made here, once per new image, so a host's request just copies
      // stored bytes. An unreadable PNG stores two empty pixmaps and still marks the icon changed,
      // so the host then receives an empty picture list.
      MutexLock lk(mu_);
      if (png == iconPNG_) return;
      iconPNG_ = std::string(png);
      // Near-white for the normal state and orange for attention; property() picks between the two
      // by the property asked for, and the Status value tells the host which one to show.
      icon_ = tinted(png, 0xf2f2f2);
      attentionIcon_ = tinted(png, 0xffa000);
      dirty_.icon = true;
    }
    wake();
  }
  void SetTooltip(const std::string& text) override {
    {
      MutexLock lk(mu_);
      if (text == tooltip_) return;
      // Text that is not UTF-8 is replaced by the program's name, as libdbus would not accept it
      // in the ToolTip reply.
      tooltip_ = validUTF8(text) ? text : std::string("Tallowin");
      dirty_.tooltip = true;
    }
    wake();
  }
  void SetAttention(bool on) override {
    {
      // Setting the value it already has returns before the wake-up, so repeated calls cause no
      // bus traffic.
      MutexLock lk(mu_);
      if (on == attention_) return;
      attention_ = on;
      dirty_.status = true;
    }
    wake();
  }
  Item AddItem(const std::string& title, const std::string& tooltip) override {
    return add({title, tooltip, false, false, false, true});
  }
  Item AddCheckItem(const std::string& title, const std::string& tooltip, bool checked) override {
    return add({title, tooltip, false, true, checked, true});
  }
  void AddSeparator() override { add({"", "", true, false, false, true}); }
  void Hide(Item item) override {
    // The lambda's result tells with() whether anything changed. exchange() returns the old value,
    // so hiding counts as a change when the item was shown, and Show() below negates it to count
    // when the item was hidden.
    with(item, [](MenuEntry& e) { return std::exchange(e.shown, false); });
  }
  void Show(Item item) override {
    with(item, [](MenuEntry& e) { return !std::exchange(e.shown, true); });
  }
  void SetChecked(Item item, bool checked) override {
    with(item, [checked](MenuEntry& e) { return std::exchange(e.checked, checked) != checked; });
  }
  void SetTitle(Item item, const std::string& title) override {
    with(item, [&title](MenuEntry& e) {
      if (e.title == title) return false;
      e.title = title;
      return true;
    });
  }
  void OnClick(std::function<void(Item)> receiver) override {
    // May be replaced at any time. clicked() copies the receiver under the same lock, so a click
    // already being delivered still goes to the old one.
    MutexLock lk(mu_);
    receiver_ = std::move(receiver);
  }
  void OnNote(std::function<void(const std::string&)> receiver) override {
    MutexLock lk(mu_);
    noteReceiver_ = std::move(receiver);
  }
  void Quit() override {
    // Works from any thread, the click receiver on the loop's own thread included. The loop never
    // reads the byte, it just sees the pipe readable, so a Quit() that comes before Run() ends the
    // loop at its first poll.
    char b = 'q';
    // Fails only when the pipe is full, and then a quit is waiting already.
    if (quitPipe_[1] >= 0) (void)!::write(quitPipe_[1], &b, 1);
  }

 private:
  struct MenuEntry {
    std::string title, tooltip;
    // AddItem(), AddCheckItem() and AddSeparator() fill this struct by position, so the order of
    // these four flags must match their braces. A check item, for instance, is {title, tooltip,
    // false, true, checked, true}.
    bool separator, checkable, checked, shown;
  };
  struct Dirty {
    // What the host has not been told yet. Changes of one kind collapse into one flag, and
    // tellHost() takes the whole set and clears it in one step under the lock.
    bool icon = false, tooltip = false, status = false, layout = false;
  };

  // Changes `item` by `f` under the lock; when that changed something, the loop tells the
  // host.
  template <class F>
  void with(Item item, F f) {
    {
      MutexLock lk(mu_);
      // A negative or unknown handle is ignored without a word. The sign is tested first because
      // the cast would turn -1 into a huge index.
      if (item < 0 || static_cast<size_t>(item) >= items_.size()) return;
      if (!f(items_[item])) return;
      // Any change to an item, even just its check mark, is announced as a new layout; the host
      // then fetches the menu again.
      dirty_.layout = true;
    }
    wake();
  }
  // Returns the index of the new entry, so the third item added gets handle 2 and is item 3 on the
  // bus, where 0 is taken by the menu's root. The texts are checked before the lock is taken: a
  // title that is not UTF-8 becomes "?", such a tooltip is dropped.
  Item add(MenuEntry e) {
    // g++ 12 -O3 warns falsely of an overlapping copy here (base/gcc_restrict.h).
    TL_GCC_FALSE_RESTRICT_BEGIN
    if (!validUTF8(e.title)) e.title = "?";
    TL_GCC_FALSE_RESTRICT_END
    if (!validUTF8(e.tooltip)) e.tooltip.clear();
    Item id;
    {
      MutexLock lk(mu_);
      items_.push_back(std::move(e));
      // Read while the lock is still held; after it another thread's add() could have made the
      // vector longer.
      id = static_cast<Item>(items_.size() - 1);
      dirty_.layout = true;
    }
    wake();
    return id;
  }
  // Must follow the change to `dirty_`. The loop empties the pipe before it looks at the flags, so
  // a change made after that look leaves a fresh byte behind and is picked up on the next pass.
  void wake() {
    char b = 'w';
    // Fails only when the pipe is full, and then a wake-up is waiting already.
    if (wakePipe_[1] >= 0) (void)!::write(wakePipe_[1], &b, 1);
  }

  // The one line on how the item shows, on the terminal and, through the receiver, in the
  // log; said again only when it changes.
  void note(const std::string& line) {
    if (line == lastNote_) return;
    lastNote_ = line;
    std::fprintf(stderr, "Tallowin: %s\n", line.c_str());
    std::function<void(const std::string&)> r;
    {
      // The receiver is copied out and called without the lock, so it may call back into the tray,
      // whose setters take `mu_` themselves.
      MutexLock lk(mu_);
      r = noteReceiver_;
    }
    if (r) r(line);
  }

  // The session bus's address: the environment's, else the per-user socket systemd and
  // most desktops make. Never libdbus's autolaunch, which would start a bus of its own.
  static std::string busAddress() {
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (env && *env) return env;
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (!run || !*run) return "";
    std::string sock = std::string(run) + "/bus";
    struct stat st {};
    // lstat() does not follow a symbolic link, so the entry itself must be a socket, and one owned
    // by this user. With XDG_RUNTIME_DIR=/run/user/1000 the result is
    // "unix:path=/run/user/1000/bus"; an empty string means no bus was found.
    if (::lstat(sock.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
      return "";
    DBusAddressEntry** entries = nullptr;
    int n = 0;
    std::string address = "unix:path=" + sock;
    // A path with characters the address syntax reserves is not guessed at.
    if (!dbus_parse_address(address.c_str(), &entries, &n, nullptr)) return "";
    dbus_address_entries_free(entries);
    return address;
  }

  // Leaves `bus_` null on failure, after a note on why, and the tray then works on its state in
  // memory. On success the order matters: name, object paths and filter are in place before the
  // item is registered, because the host may call back as soon as it hears of it.
  void connectBus() {
    std::string address = busAddress();
    if (address.empty()) {
      note(
          "no D-Bus session bus: Tallowin runs without an icon; press Ctrl-C in its terminal "
          "to quit it, or start Tallowin again to open its page");
      return;
    }
    DBusError err;
    dbus_error_init(&err);
    // A private connection, so closing it cannot affect another user of libdbus in the process. It
    // does not introduce itself to the bus, hence the explicit dbus_bus_register(), without which
    // the bus accepts no other call.
    DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
    if (c && !dbus_bus_register(c, &err)) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
      c = nullptr;
    }
    if (!c) {
      std::string why = dbus_error_is_set(&err) ? err.message : "no connection";
      dbus_error_free(&err);
      note("session bus: " + why +
           "; Tallowin runs without an icon; press Ctrl-C in its "
           "terminal to quit it, or start Tallowin again to open its page");
      return;
    }
    // With this flag on, libdbus would end the process when the bus goes away; loop() handles that
    // case and carries on without an icon.
    dbus_connection_set_exit_on_disconnect(c, false);
    bus_ = c;
    // The naming pattern of the StatusNotifierItem specification: process id, then a number for
    // the item within the process. For pid 4242 it is "org.kde.StatusNotifierItem-4242-1".
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // Without queueing the answer is final: either the name is ours now, or the code below falls
    // back to the unique name. Waiting in line would leave the watcher with a name that belongs to
    // someone else.
    int got = dbus_bus_request_name(bus_, name_.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    if (got != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      // The unique name serves as well: the watcher is told which one we have.
      dbus_error_free(&err);
      name_ = dbus_bus_get_unique_name(bus_);
    }
    static const DBusObjectPathVTable vtable = {
        nullptr, &LinuxTray::onMessage, nullptr, nullptr, nullptr, nullptr};
    // Both paths share one vtable and pass `this` as user data, which the static callbacks cast
    // back to reach the object.
    dbus_connection_register_object_path(bus_, kItemPath, &vtable, this);
    dbus_connection_register_object_path(bus_, kMenuPath, &vtable, this);
    dbus_connection_add_filter(bus_, &LinuxTray::onFilter, this, nullptr);
    // Sent without waiting for the bus's answer; the watcher's arrival and its hosts come
    // as signals.
    dbus_bus_add_match(bus_,
                       "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop."
                       "DBus',member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                       nullptr);
    dbus_bus_add_match(bus_,
                       "type='signal',interface='org.kde.StatusNotifierWatcher',member="
                       "'StatusNotifierHostRegistered'",
                       nullptr);
    // Asked after the matches are added, so a watcher that appears in between is still reported by
    // NameOwnerChanged. The other way round, one arriving between question and match would go
    // unnoticed.
    if (dbus_bus_name_has_owner(bus_, kWatcher, nullptr)) {
      registerItem();
    } else {
      note(kNoHost);
    }
  }

  void registerItem() {
    DBusMessage* m = dbus_message_new_method_call(kWatcher, kWatcherPath, kWatcher,
                                                  "RegisterStatusNotifierItem");
    const char* n = name_.c_str();
    dbus_message_append_args(m, DBUS_TYPE_STRING, &n, DBUS_TYPE_INVALID);
    // Sending stores the message's serial, which the reply will quote. A newer registration
    // overwrites it, so a late reply to an older one no longer matches in filter().
    dbus_connection_send(bus_, m, &registerSerial_);
    dbus_message_unref(m);
    // A watcher can run without any host to draw icons, so a successful registration does not yet
    // mean the icon is visible. The question goes out right behind it, and its answer decides what
    // note() says.
    askHost();
  }
  void askHost() {
    DBusMessage* m = dbus_message_new_method_call(kWatcher, kWatcherPath, kProps, "Get");
    const char* iface = kWatcher;
    const char* prop = "IsStatusNotifierHostRegistered";
    dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop,
                             DBUS_TYPE_INVALID);
    dbus_connection_send(bus_, m, &hostSerial_);
    dbus_message_unref(m);
  }

  // One pass dispatches what has arrived, flushes what was queued, then sleeps in poll(). Handlers
  // and tellHost() just queue their messages; it is the flush at the top of the next pass that
  // sends them. Returning ends Run(), and `exit` is called for the 's' byte alone, not for Quit()
  // or Ctrl-C.
  void loop(const std::function<void()>& exit) {
    for (;;) {
      if (bus_) {
        // Has to run before poll(): the blocking calls in connectBus() may already have read
        // messages into libdbus's queue. The descriptor would show nothing for them, and the loop
        // would sleep on unanswered calls.
        while (dbus_connection_dispatch(bus_) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        dbus_connection_flush(bus_);
        // Checked on each pass, after dispatching what was still queued. Once the connection is
        // dropped the loop goes on for quit, signals and wake-ups, and does not connect again.
        if (!dbus_connection_get_is_connected(bus_)) {
          dbus_connection_close(bus_);
          dbus_connection_unref(bus_);
          bus_ = nullptr;
          note(
              "the session bus closed: Tallowin runs without an icon; press Ctrl-C in its "
              "terminal to quit it, or start Tallowin again to open its page");
        }
      }
      int busFd = -1;
      // poll() skips negative descriptors, so with no bus, or with a pipe that could not be made,
      // its slot stays silent and the remaining ones still work.
      if (bus_ && !dbus_connection_get_unix_fd(bus_, &busFd)) busFd = -1;
      pollfd fds[4] = {{quitPipe_[0], POLLIN, 0},
                       {signalPipe[0], POLLIN, 0},
                       {wakePipe_[0], POLLIN, 0},
                       {busFd, POLLIN, 0}};
      int n = ::poll(fds, 4, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      // Tested first, so when Quit() and a signal arrive together the quit wins and `exit` is not
      // called.
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        char b = 's';
        if (::read(signalPipe[0], &b, 1) == 1 && b == 'q') return;
        if (exit) exit();
        return;
      }
      if (fds[2].revents != 0) {
        // Empties the pipe before tellHost() takes the flags, so many wake-ups cost one round of
        // signals. In the opposite order a change landing between the two steps would lose its
        // byte and wait for the next one.
        char buf[64];
        while (::read(wakePipe_[0], buf, sizeof buf) > 0) {
        }
        if (bus_) tellHost();
      }
      // Timeout 0 moves the waiting bytes without blocking; the messages are dispatched at the top
      // of the next pass. Testing for any event, not just POLLIN, lets a hang-up through as well,
      // so that libdbus notices the disconnect.
      if (bus_ && fds[3].revents != 0) dbus_connection_read_write(bus_, 0);
    }
  }

  // Signals what changed since the last time.
  void tellHost() {
    Dirty d;
    uint32_t revision;
    bool attention;
    {
      // Flags, revision and attention are taken in one locked step and the messages built
      // afterwards, so setters on other threads do not wait on libdbus.
      MutexLock lk(mu_);
      d = std::exchange(dirty_, Dirty{});
      // One step per announcement, not per change: starting from 1, three items added before the
      // loop wakes give a single LayoutUpdated with revision 2. GetLayout returns the same
      // counter.
      if (d.layout) revision_++;
      revision = revision_;
      attention = attention_;
    }
    auto signal = [&](const char* path, const char* iface, const char* member) {
      return dbus_message_new_signal(path, iface, member);
    };
    auto send = [&](DBusMessage* m) {
      dbus_connection_send(bus_, m, nullptr);
      dbus_message_unref(m);
    };
    if (d.icon) {
      // The signals for icon, tooltip and title carry no value; they prompt the host to read the
      // property again, which arrives as a call to properties(). NewStatus below differs in
      // carrying the new status itself.
      send(signal(kItemPath, kItemIface, "NewIcon"));
      send(signal(kItemPath, kItemIface, "NewAttentionIcon"));
    }
    if (d.tooltip) {
      send(signal(kItemPath, kItemIface, "NewToolTip"));
      send(signal(kItemPath, kItemIface, "NewTitle"));
    }
    if (d.status) {
      DBusMessage* m = signal(kItemPath, kItemIface, "NewStatus");
      const char* s = attention ? "NeedsAttention" : "Active";
      dbus_message_append_args(m, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
      send(m);
    }
    if (d.layout) {
      DBusMessage* m = signal(kMenuPath, kMenuIface, "LayoutUpdated");
      dbus_uint32_t rev = revision;
      // Parent 0 is the menu's root, so the whole menu counts as changed.
      dbus_int32_t parent = 0;
      dbus_message_append_args(m, DBUS_TYPE_UINT32, &rev, DBUS_TYPE_INT32, &parent,
                               DBUS_TYPE_INVALID);
      send(m);
    }
  }

  static DBusHandlerResult onFilter(DBusConnection*, DBusMessage* m, void* self) {
    return static_cast<LinuxTray*>(self)->filter(m);
  }
  // Sees each incoming message before the object paths do. It follows the watcher coming and
  // going, and picks out the replies to registerItem() and askHost(). Signals are passed on after
  // use, a matched reply is consumed, and method calls fall through to onMessage().
  DBusHandlerResult filter(DBusMessage* m) {
    int type = dbus_message_get_type(m);
    if (type == DBUS_MESSAGE_TYPE_SIGNAL &&
        dbus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged")) {
      const char *name = nullptr, *from = nullptr, *to = nullptr;
      if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &from,
                                DBUS_TYPE_STRING, &to, DBUS_TYPE_INVALID) &&
          std::strcmp(name, kWatcher) == 0) {
        // The third argument is the new owner. Empty means that the watcher left the bus;
        // otherwise a new one has started that does not know this item, so it registers again.
        if (*to) {
          registerItem();
        } else {
          note(kNoHost);
        }
      }
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (type == DBUS_MESSAGE_TYPE_SIGNAL &&
        dbus_message_is_signal(m, kWatcher, "StatusNotifierHostRegistered")) {
      // The signal says that a host has arrived, but the state is asked for anew so that a single
      // place, the reply below, writes the note.
      askHost();
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR)
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    dbus_uint32_t serial = dbus_message_get_reply_serial(m);
    // 0 is never a valid serial and stands here for no reply awaited. Clearing the field after a
    // match keeps a later message from being taken for the answer.
    if (serial != 0 && serial == registerSerial_) {
      registerSerial_ = 0;
      if (type == DBUS_MESSAGE_TYPE_ERROR) {
        const char* why = dbus_message_get_error_name(m);
        note(std::string("the tray host refused the icon (") + (why ? why : "error") +
             "): Tallowin runs without an icon; press Ctrl-C in its terminal to quit it, or "
             "start Tallowin again to open its page");
      }
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (serial != 0 && serial == hostSerial_) {
      hostSerial_ = 0;
      // Stays false unless the reply is a variant holding a boolean. An error reply, or a value of
      // another type, therefore counts as no host.
      bool host = false;
      DBusMessageIter it, v;
      if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN && dbus_message_iter_init(m, &it) &&
          dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&it, &v);
        if (dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_BOOLEAN) {
          dbus_bool_t b = false;
          dbus_message_iter_get_basic(&v, &b);
          host = b;
        }
      }
      note(host ? "tray icon shown (StatusNotifierItem " + name_ + ")" : std::string(kNoHost));
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  static DBusHandlerResult onMessage(DBusConnection*, DBusMessage* m, void* self) {
    return static_cast<LinuxTray*>(self)->message(m);
  }
  // Answers each method call addressed to either object. A null `reply` means that no branch knew
  // the call, and it is turned into an error, so a caller does not wait for its timeout. This
  // function sends and releases the reply; the helpers below just build it.
  DBusHandlerResult message(DBusMessage* m) {
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL)
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char* path = dbus_message_get_path(m);
    bool menu = path && std::strcmp(path, kMenuPath) == 0;
    DBusMessage* reply = nullptr;
    if (dbus_message_is_method_call(m, "org.freedesktop.DBus.Introspectable", "Introspect")) {
      reply = dbus_message_new_method_return(m);
      const char* xml = menu ? kMenuXML : kItemXML;
      dbus_message_append_args(reply, DBUS_TYPE_STRING, &xml, DBUS_TYPE_INVALID);
    } else if (dbus_message_has_interface(m, kProps)) {
      reply = properties(m, menu);
    } else if (menu && dbus_message_has_interface(m, kMenuIface)) {
      reply = menuCall(m);
    } else if (!menu && dbus_message_has_interface(m, kItemIface)) {
      // Activate, SecondaryActivate, ContextMenu, Scroll: the item is a menu, which the host
      // opens on any click.
      reply = dbus_message_new_method_return(m);
    }
    if (!reply) reply = dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
    dbus_connection_send(bus_, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  // org.freedesktop.DBus.Properties: Get and GetAll of either object.
  DBusMessage* properties(DBusMessage* m, bool menu) {
    const char* iface = nullptr;
    const char* prop = nullptr;
    bool getAll = dbus_message_is_method_call(m, kProps, "GetAll");
    if (getAll) {
      if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_INVALID))
        return dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "bad arguments");
    } else if (dbus_message_is_method_call(m, kProps, "Get")) {
      if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop,
                                 DBUS_TYPE_INVALID))
        return dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "bad arguments");
    } else {
      return dbus_message_new_error(m, DBUS_ERROR_PROPERTY_READ_ONLY, "read-only");
    }
    const char* want = menu ? kMenuIface : kItemIface;
    // An empty interface name is accepted, since the D-Bus specification allows a caller to leave
    // it out.
    if (*iface && std::strcmp(iface, want) != 0)
      return dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_INTERFACE, "unknown interface");
    const char* const* names = menu ? kMenuProps : kItemProps;
    DBusMessage* reply = dbus_message_new_method_return(m);
    Writer w(reply);
    if (getAll) {
      Open dict(w.it, DBUS_TYPE_ARRAY, "{sv}");
      // property() takes the lock anew for each name, so it must be called without `mu_` held.
      for (const char* const* name = names; *name; name++) {
        Open e(dict.in, DBUS_TYPE_DICT_ENTRY, nullptr);
        w.str(e.in, *name);
        property(e.in, *name, menu);
      }
      return reply;
    }
    for (const char* const* name = names; *name; name++) {
      if (std::strcmp(*name, prop) == 0) {
        property(w.it, *name, menu);
        return reply;
      }
    }
    // The reply was started before the name was looked up, so it has to be released before an
    // error takes its place.
    dbus_message_unref(reply);
    return dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property");
  }

  // The names GetAll walks through and Get accepts, ended by a null pointer. A name added here
  // also needs its line in the introspection XML and, unless an empty string is the right value, a
  // branch in property(), which sends "" for those it does not handle.
  static constexpr const char* kItemProps[] = {"Category",
                                               "Id",
                                               "Title",
                                               "Status",
                                               "WindowId",
                                               "IconThemePath",
                                               "IconName",
                                               "IconPixmap",
                                               "OverlayIconName",
                                               "OverlayIconPixmap",
                                               "AttentionIconName",
                                               "AttentionIconPixmap",
                                               "AttentionMovieName",
                                               "ToolTip",
                                               "ItemIsMenu",
                                               "Menu",
                                               nullptr};
  // Works like the list above, except that in property() the fallback for the menu is an empty
  // array of strings, which suits IconThemePath.
  static constexpr const char* kMenuProps[] = {"Version", "TextDirection", "Status",
                                               "IconThemePath", nullptr};

  // Appends property `name` as a variant.
  void property(DBusMessageIter& at, const std::string& name, bool menu) {
    Writer w;
    auto variant = [&](const char* sig, auto fill) {
      // Opens the variant, lets `fill` write the value and closes it on return. The signature has
      // to match exactly what `fill` appends, or libdbus rejects the value.
      Open v(at, DBUS_TYPE_VARIANT, sig);
      fill(v.in);
    };
    auto text = [&](const char* s) { variant("s", [&](DBusMessageIter& in) { w.str(in, s); }); };
    MutexLock lk(mu_);
    if (menu) {
      if (name == "Version") return variant("u", [&](DBusMessageIter& in) { w.u32(in, 3); });
      if (name == "TextDirection") return text("ltr");
      if (name == "Status") return text("normal");
      return variant("as", [&](DBusMessageIter& in) { Open a(in, DBUS_TYPE_ARRAY, "s"); });
    }
    if (name == "Category") return text("ApplicationStatus");
    if (name == "Id") return text("tallowin");
    if (name == "Title") return text("Tallowin");
    if (name == "Status") return text(attention_ ? "NeedsAttention" : "Active");
    if (name == "WindowId") return variant("i", [&](DBusMessageIter& in) { w.i32(in, 0); });
    // The icons and the tooltip are written here, not in a lambda: the lock is this function's.
    if (name == "IconPixmap" || name == "AttentionIconPixmap") {
      Open v(at, DBUS_TYPE_VARIANT, "a(iiay)");
      appendPixmaps(v.in, name == "IconPixmap" ? icon_ : attentionIcon_);
      return;
    }
    if (name == "OverlayIconPixmap")
      return variant("a(iiay)", [&](DBusMessageIter& in) { appendPixmaps(in, Pixmap{}); });
    if (name == "ToolTip") {
      // The struct holds an icon name, icon pictures, a title and the text. The first two are sent
      // empty, leaving the title and the text set through SetTooltip().
      Open v(at, DBUS_TYPE_VARIANT, "(sa(iiay)ss)");
      Open st(v.in, DBUS_TYPE_STRUCT, nullptr);
      w.str(st.in, "");
      appendPixmaps(st.in, Pixmap{});
      w.str(st.in, "Tallowin");
      w.str(st.in, tooltip_.c_str());
      return;
    }
    if (name == "ItemIsMenu")
      return variant("b", [&](DBusMessageIter& in) { w.boolean(in, true); });
    if (name == "Menu") return variant("o", [&](DBusMessageIter& in) { w.path(in, kMenuPath); });
    text("");  // the icon, overlay and attention names and the movie: none, pixmaps instead
  }

  // One menu item's properties (dbusmenu id = item handle + 1; 0 is the root).
  void itemProps(DBusMessageIter& at, const MenuEntry& e) {
    Writer w;
    Open dict(at, DBUS_TYPE_ARRAY, "{sv}");
    auto entry = [&](const char* key, const char* sig, auto fill) {
      Open de(dict.in, DBUS_TYPE_DICT_ENTRY, nullptr);
      w.str(de.in, key);
      Open v(de.in, DBUS_TYPE_VARIANT, sig);
      fill(v.in);
    };
    if (e.separator) {
      entry("type", "s", [&](DBusMessageIter& in) { w.str(in, "separator"); });
    } else {
      // Kept in a variable because the lambda passes its c_str() on; the escaped text must live
      // until it has been copied into the message.
      std::string label = menuLabel(e.title);
      entry("label", "s", [&](DBusMessageIter& in) { w.str(in, label.c_str()); });
      if (!e.tooltip.empty())
        entry("accessible-desc", "s", [&](DBusMessageIter& in) { w.str(in, e.tooltip.c_str()); });
      if (e.checkable) {
        entry("toggle-type", "s", [&](DBusMessageIter& in) { w.str(in, "checkmark"); });
        entry("toggle-state", "i", [&](DBusMessageIter& in) { w.i32(in, e.checked ? 1 : 0); });
      }
    }
    entry("enabled", "b", [&](DBusMessageIter& in) { w.boolean(in, true); });
    // A hidden item stays in the menu with visible = false, so hiding one does not shift the ids
    // of those after it.
    entry("visible", "b", [&](DBusMessageIter& in) { w.boolean(in, e.shown); });
  }

  // (ia{sv}av) of `id` with its children (the root's are the items).
  void layout(DBusMessageIter& at, int32_t id, bool children) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    Writer w;
    Open st(at, DBUS_TYPE_STRUCT, nullptr);
    w.i32(st.in, id);
    if (id == 0) {
      Open dict(st.in, DBUS_TYPE_ARRAY, "{sv}");
      Open de(dict.in, DBUS_TYPE_DICT_ENTRY, nullptr);
      w.str(de.in, "children-display");
      Open v(de.in, DBUS_TYPE_VARIANT, "s");
      w.str(v.in, "submenu");
    } else {
      itemProps(st.in, items_[id - 1]);
    }
    // Opened for leaf items too: the struct's third field is required, so an item without children
    // carries an empty array.
    Open kids(st.in, DBUS_TYPE_ARRAY, "v");
    if (id != 0 || !children) return;
    for (size_t i = 0; i < items_.size(); i++) {
      Open v(kids.in, DBUS_TYPE_VARIANT, "(ia{sv}av)");
      layout(v.in, static_cast<int32_t>(i + 1), false);
    }
  }

  bool known(int32_t id) const EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // Valid ids run from 1 to items_.size(), so `id - 1` is a safe index once this holds. The
    // root, 0, is not known here; GetLayout admits it separately.
    return id > 0 && static_cast<size_t>(id) <= items_.size();
  }

  // Builds the answer to one dbusmenu call, or returns null for a method it does not recognise,
  // which message() reports as unknown. The caller owns the result.
  DBusMessage* menuCall(DBusMessage* m) {
    auto bad = [&] { return dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "bad arguments"); };
    DBusMessageIter it;
    // The reads from `it` below come after a check of the full signature. That check proves that
    // the arguments exist and have the expected types, as reading a basic value of another type is
    // undefined in libdbus.
    bool hasArgs = dbus_message_iter_init(m, &it);
    if (dbus_message_is_method_call(m, kMenuIface, "GetLayout")) {
      if (!dbus_message_has_signature(m, "iias")) return bad();
      dbus_int32_t parent = 0;
      dbus_message_iter_get_basic(&it, &parent);
      DBusMessage* reply = dbus_message_new_method_return(m);
      Writer w(reply);
      // Held from the check of `parent` to the end of the layout, so that the revision and the
      // items sent with it belong together. The requested depth and property names are not
      // consulted: the root is sent with its items and their properties.
      MutexLock lk(mu_);
      if (parent != 0 && !known(parent)) {
        dbus_message_unref(reply);
        return dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "unknown item");
      }
      w.u32(w.it, revision_);
      layout(w.it, parent, true);
      return reply;
    }
    if (dbus_message_is_method_call(m, kMenuIface, "GetGroupProperties")) {
      if (!dbus_message_has_signature(m, "aias")) return bad();
      std::vector<int32_t> ids;
      DBusMessageIter a;
      dbus_message_iter_recurse(&it, &a);
      // At most 1024 ids are taken from one call, which bounds the work a single message can
      // cause. They are gathered before the lock is taken.
      while (dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_INT32 && ids.size() < 1024) {
        dbus_int32_t id;
        dbus_message_iter_get_basic(&a, &id);
        ids.push_back(id);
        dbus_message_iter_next(&a);
      }
      DBusMessage* reply = dbus_message_new_method_return(m);
      Writer w(reply);
      MutexLock lk(mu_);
      // An empty request means every item; with three items the list becomes 1, 2, 3. Ids that do
      // not exist are skipped in the loop below instead of failing the whole call.
      if (ids.empty())
        for (size_t i = 0; i < items_.size(); i++) ids.push_back(static_cast<int32_t>(i + 1));
      Open arr(w.it, DBUS_TYPE_ARRAY, "(ia{sv})");
      for (int32_t id : ids) {
        if (!known(id)) continue;
        Open st(arr.in, DBUS_TYPE_STRUCT, nullptr);
        w.i32(st.in, id);
        itemProps(st.in, items_[id - 1]);
      }
      return reply;
    }
    if (dbus_message_is_method_call(m, kMenuIface, "Event")) {
      if (!dbus_message_has_signature(m, "isvu")) return bad();
      dbus_int32_t id = 0;
      const char* event = nullptr;
      dbus_message_iter_get_basic(&it, &id);
      dbus_message_iter_next(&it);
      dbus_message_iter_get_basic(&it, &event);
      // Runs the click receiver on this thread before the reply goes out, so a slow receiver
      // delays both the host and the rest of the loop.
      if (!clicked(id, event))
        return dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "unknown item");
      return dbus_message_new_method_return(m);
    }
    if (dbus_message_is_method_call(m, kMenuIface, "EventGroup")) {
      if (!dbus_message_has_signature(m, "a(isvu)")) return bad();
      // Collects the ids that clicked() did not know and returns them to the host; the other
      // events in the group still take effect. Up to 64 events are handled per call.
      std::vector<int32_t> unknown;
      DBusMessageIter a, st;
      dbus_message_iter_recurse(&it, &a);
      for (int n = 0; dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_STRUCT && n < 64; n++) {
        dbus_message_iter_recurse(&a, &st);
        dbus_int32_t id = 0;
        const char* event = nullptr;
        dbus_message_iter_get_basic(&st, &id);
        dbus_message_iter_next(&st);
        dbus_message_iter_get_basic(&st, &event);
        if (!clicked(id, event)) unknown.push_back(id);
        dbus_message_iter_next(&a);
      }
      DBusMessage* reply = dbus_message_new_method_return(m);
      Writer w(reply);
      Open arr(w.it, DBUS_TYPE_ARRAY, "i");
      for (int32_t id : unknown) w.i32(arr.in, id);
      return reply;
    }
    if (dbus_message_is_method_call(m, kMenuIface, "AboutToShow")) {
      DBusMessage* reply = dbus_message_new_method_return(m);
      // False says that the menu needs no refresh before it opens, because changes are announced
      // by LayoutUpdated as they happen.
      dbus_bool_t no = false;
      dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &no, DBUS_TYPE_INVALID);
      return reply;
    }
    if (dbus_message_is_method_call(m, kMenuIface, "AboutToShowGroup")) {
      DBusMessage* reply = dbus_message_new_method_return(m);
      // Two empty arrays, ids needing an update and unknown ids. The braces close the first before
      // the second is opened on the same iterator, as libdbus demands.
      Writer w(reply);
      { Open a(w.it, DBUS_TYPE_ARRAY, "i"); }
      { Open b(w.it, DBUS_TYPE_ARRAY, "i"); }
      return reply;
    }
    if (dbus_message_is_method_call(m, kMenuIface, "GetProperty")) {
      if (!dbus_message_has_signature(m, "is")) return bad();
      dbus_int32_t id = 0;
      const char* name = nullptr;
      dbus_message_iter_get_basic(&it, &id);
      dbus_message_iter_next(&it);
      dbus_message_iter_get_basic(&it, &name);
      // `e` refers into the vector, and an add() on another thread could move its elements, so the
      // lock stays held until the value has been written.
      MutexLock lk(mu_);
      if (!known(id)) return dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "unknown item");
      const MenuEntry& e = items_[id - 1];
      DBusMessage* reply = dbus_message_new_method_return(m);
      Writer w(reply);
      std::string n = name;
      std::string label = menuLabel(e.title);
      if (n == "label") {
        Open v(w.it, DBUS_TYPE_VARIANT, "s");
        w.str(v.in, label.c_str());
      } else if (n == "visible" || n == "enabled") {
        Open v(w.it, DBUS_TYPE_VARIANT, "b");
        // Items are always enabled, so "enabled" gives true without looking at the entry, while
        // "visible" gives `shown`.
        w.boolean(v.in, n == "enabled" || e.shown);
      } else if (n == "toggle-state" && e.checkable) {
        Open v(w.it, DBUS_TYPE_VARIANT, "i");
        w.i32(v.in, e.checked ? 1 : 0);
      } else {
        dbus_message_unref(reply);
        return dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "unknown property");
      }
      return reply;
    }
    (void)hasArgs;
    return nullptr;
  }

  // A host's "clicked" on item `id` goes to the receiver, outside the lock; other events
  // (hovered, opened, closed) need nothing. False for an unknown item.
  bool clicked(int32_t id, const char* event) {
    std::function<void(Item)> r;
    {
      MutexLock lk(mu_);
      if (!known(id)) return false;
      if (std::strcmp(event, "clicked") != 0 || items_[id - 1].separator) return true;
      r = receiver_;
    }
    // Called on a copy with the lock released, so the receiver can itself call SetChecked() or
    // Hide(), which take `mu_`. The bus id becomes the handle again: id 3 is item 2.
    if (r) r(static_cast<Item>(id - 1));
    return true;
  }

  // What the item's Introspect call returns. Names and types here must agree with kItemProps and
  // with the signatures property() writes, since a caller may rely on them to decode the values.
  static constexpr const char* kItemXML =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
      "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node><interface name=\"org.kde.StatusNotifierItem\">"
      "<property name=\"Category\" type=\"s\" access=\"read\"/>"
      "<property name=\"Id\" type=\"s\" access=\"read\"/>"
      "<property name=\"Title\" type=\"s\" access=\"read\"/>"
      "<property name=\"Status\" type=\"s\" access=\"read\"/>"
      "<property name=\"WindowId\" type=\"i\" access=\"read\"/>"
      "<property name=\"IconThemePath\" type=\"s\" access=\"read\"/>"
      "<property name=\"IconName\" type=\"s\" access=\"read\"/>"
      "<property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
      "<property name=\"OverlayIconName\" type=\"s\" access=\"read\"/>"
      "<property name=\"OverlayIconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
      "<property name=\"AttentionIconName\" type=\"s\" access=\"read\"/>"
      "<property name=\"AttentionIconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
      "<property name=\"AttentionMovieName\" type=\"s\" access=\"read\"/>"
      "<property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>"
      "<property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>"
      "<property name=\"Menu\" type=\"o\" access=\"read\"/>"
      "<method name=\"ContextMenu\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
      "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
      "<method name=\"Activate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
      "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
      "<method name=\"SecondaryActivate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
      "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
      "<method name=\"Scroll\"><arg name=\"delta\" type=\"i\" direction=\"in\"/>"
      "<arg name=\"orientation\" type=\"s\" direction=\"in\"/></method>"
      "<signal name=\"NewTitle\"/><signal name=\"NewIcon\"/><signal name=\"NewAttentionIcon\"/>"
      "<signal name=\"NewOverlayIcon\"/><signal name=\"NewToolTip\"/>"
      "<signal name=\"NewStatus\"><arg name=\"status\" type=\"s\"/></signal>"
      "</interface></node>\n";
  // The menu's counterpart, to be kept in step with kMenuProps and with the signatures menuCall()
  // checks and writes; GetLayout, for example, takes "iias" and returns "u" and "(ia{sv}av)".
  static constexpr const char* kMenuXML =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
      "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node><interface name=\"com.canonical.dbusmenu\">"
      "<property name=\"Version\" type=\"u\" access=\"read\"/>"
      "<property name=\"TextDirection\" type=\"s\" access=\"read\"/>"
      "<property name=\"Status\" type=\"s\" access=\"read\"/>"
      "<property name=\"IconThemePath\" type=\"as\" access=\"read\"/>"
      "<method name=\"GetLayout\"><arg type=\"i\" name=\"parentId\" direction=\"in\"/>"
      "<arg type=\"i\" name=\"recursionDepth\" direction=\"in\"/>"
      "<arg type=\"as\" name=\"propertyNames\" direction=\"in\"/>"
      "<arg type=\"u\" name=\"revision\" direction=\"out\"/>"
      "<arg type=\"(ia{sv}av)\" name=\"layout\" direction=\"out\"/></method>"
      "<method name=\"GetGroupProperties\"><arg type=\"ai\" name=\"ids\" direction=\"in\"/>"
      "<arg type=\"as\" name=\"propertyNames\" direction=\"in\"/>"
      "<arg type=\"a(ia{sv})\" name=\"properties\" direction=\"out\"/></method>"
      "<method name=\"GetProperty\"><arg type=\"i\" name=\"id\" direction=\"in\"/>"
      "<arg type=\"s\" name=\"name\" direction=\"in\"/>"
      "<arg type=\"v\" name=\"value\" direction=\"out\"/></method>"
      "<method name=\"Event\"><arg type=\"i\" name=\"id\" direction=\"in\"/>"
      "<arg type=\"s\" name=\"eventId\" direction=\"in\"/>"
      "<arg type=\"v\" name=\"data\" direction=\"in\"/>"
      "<arg type=\"u\" name=\"timestamp\" direction=\"in\"/></method>"
      "<method name=\"EventGroup\"><arg type=\"a(isvu)\" name=\"events\" direction=\"in\"/>"
      "<arg type=\"ai\" name=\"idErrors\" direction=\"out\"/></method>"
      "<method name=\"AboutToShow\"><arg type=\"i\" name=\"id\" direction=\"in\"/>"
      "<arg type=\"b\" name=\"needUpdate\" direction=\"out\"/></method>"
      "<method name=\"AboutToShowGroup\"><arg type=\"ai\" name=\"ids\" direction=\"in\"/>"
      "<arg type=\"ai\" name=\"updatesNeeded\" direction=\"out\"/>"
      "<arg type=\"ai\" name=\"idErrors\" direction=\"out\"/></method>"
      "<signal name=\"ItemsPropertiesUpdated\"><arg type=\"a(ia{sv})\" name=\"updatedProps\"/>"
      "<arg type=\"a(ias)\" name=\"removedProps\"/></signal>"
      "<signal name=\"LayoutUpdated\"><arg type=\"u\" name=\"revision\"/>"
      "<arg type=\"i\" name=\"parent\"/></signal>"
      "<signal name=\"ItemActivationRequested\"><arg type=\"i\" name=\"id\"/>"
      "<arg type=\"u\" name=\"timestamp\"/></signal>"
      "</interface></node>\n";

  Mutex mu_;
  std::vector<MenuEntry> items_ GUARDED_BY(mu_);
  // The PNG as last given, kept so that SetTemplateIcon() can recognise the same image and skip
  // the redrawing.
  std::string iconPNG_ GUARDED_BY(mu_);
  std::string tooltip_ GUARDED_BY(mu_);
  Pixmap icon_ GUARDED_BY(mu_);
  Pixmap attentionIcon_ GUARDED_BY(mu_);
  bool attention_ GUARDED_BY(mu_) = false;
  uint32_t revision_ GUARDED_BY(mu_) = 1;
  Dirty dirty_ GUARDED_BY(mu_);
  std::function<void(Item)> receiver_ GUARDED_BY(mu_);
  std::function<void(const std::string&)> noteReceiver_ GUARDED_BY(mu_);
  int quitPipe_[2] = {-1, -1};
  int wakePipe_[2] = {-1, -1};

  // The loop's thread alone.
  DBusConnection* bus_ = nullptr;
  // `name_` is the bus name given to the watcher, either the requested one or the connection's
  // unique name. `lastNote_` is what note() compares with to avoid repeating itself.
  std::string name_, lastNote_;
  dbus_uint32_t registerSerial_ = 0, hostSerial_ = 0;
};

}  // namespace

std::unique_ptr<Tray> NewTray() { return std::make_unique<LinuxTray>(); }

}  // namespace tl::sys
