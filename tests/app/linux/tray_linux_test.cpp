// The Linux tray item on a real D-Bus session bus: a dbus-daemon of the test's own, a
// StatusNotifierWatcher of the test's own, and the program's menu read and clicked over the
// bus as a tray host does.
#include <dbus/dbus.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/app_access.h"
#include "app/fakes.h"
#include "sys/tray.h"
#include "base/file.h"
#include "base/words.h"
#include "support/env_var.h"
#include "support/temp_dir.h"

namespace tl::app {
namespace {

using namespace std::chrono_literals;
using sys::Tray;
using testing::eventually;
using testing::Recorder;
using tl::testing::EnvVar;

// Runs the app's own tray item against a private message bus and checks it from the outside.
// SessionBus starts the daemon and yields its address; Watcher takes registrations on its own
// connection and thread, and the service name it records is what Host needs to read properties,
// fetch the menu and send clicks. The fixture points the environment at that bus and runs the tray
// loop on a second thread, which TearDown ends and joins. Registration, icon and menu arrive from
// other threads, so tests poll with eventually before relying on them.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// A session bus for this test program: dbus-daemon --session, ended with the program.
class SessionBus {
 public:
  // The daemon starts on the first call and is shared by the tests after it, so one test's Watcher
  // must have closed its connection before the next can own the same name.
  static SessionBus& Get() {
    static SessionBus bus;
    return bus;
  }
  const std::string& address() const { return address_; }
  ~SessionBus() {
    // pid_ stays -1 when the pipe or the fork failed, and kill(-1, ...) would signal every process
    // the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  // Leaves address_ empty when no daemon could be started; SetUp turns that into a failure that
  // names the package.
  SessionBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    // In the child the pipe becomes standard output, where the daemon prints its address. If exec
    // fails, _exit ends the child without running the test program's destructors or exit handlers
    // a second time.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
               "--print-address=1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[512];
    ssize_t n;
    // The address may come in pieces, so reading goes on to its newline. A child that exits
    // without printing gives end of file instead, which can arrive only because the parent has
    // closed its own copy of the write end.
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
      address_.append(buf, static_cast<size_t>(n));
      if (address_.find('\n') != std::string::npos) break;
    }
    ::close(out[0]);
    // The newline would otherwise become part of the address: "unix:path=/x\n" is cut to
    // "unix:path=/x".
    if (auto nl = address_.find('\n'); nl != std::string::npos) address_.resize(nl);
  }
  pid_t pid_ = -1;
  std::string address_;
};

// Opens a connection the caller owns and hands to closeBus, or returns null. It is private because
// a shared libdbus connection must not be closed by one user, and because Watcher and Host need
// separate bus names. Registering is the bus's required first exchange; before it no other message
// is routed.
DBusConnection* connect(const std::string& address) {
  DBusConnection* c = dbus_connection_open_private(address.c_str(), nullptr);
  if (!c) return nullptr;
  if (!dbus_bus_register(c, nullptr)) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return nullptr;
  }
  // With this setting on, libdbus ends the whole process when the connection is lost, which would
  // take the test program with it.
  dbus_connection_set_exit_on_disconnect(c, false);
  return c;
}

// Accepts the null of a failed connect. A private connection must be closed before its last
// reference is dropped.
void closeBus(DBusConnection* c) {
  if (!c) return;
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

// The test's StatusNotifierWatcher with one host: it owns the watcher's name and records
// which items registered.
class Watcher {
 public:
  // The object path is registered before the name is requested, so a caller that sees the name
  // already finds a handler. The thread starts last, after bus_ and owned_ have their final
  // values. Without a connection there is no thread and owned() stays false.
  explicit Watcher(const std::string& address) : bus_(connect(address)) {
    if (!bus_) return;
    static const DBusObjectPathVTable vt = {nullptr, &Watcher::onMessage, nullptr, nullptr, nullptr,
                                            nullptr};
    dbus_connection_register_object_path(bus_, "/StatusNotifierWatcher", &vt, this);
    // Without queueing, a name held by someone else is refused at once instead of being granted at
    // some later time; owned_ then stays false and the test can stop there.
    owned_ = dbus_bus_request_name(bus_, kWatcher, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) ==
             DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    loop_ = std::thread([this] {
      // The 20 ms timeout bounds how long the destructor waits for end_ to be noticed. The loop
      // also ends when the connection is lost, as the call then returns false.
      while (!end_ && dbus_connection_read_write_dispatch(bus_, 20)) {
      }
    });
  }
  // The loop thread uses bus_ until it is joined, so the connection is closed only after that.
  ~Watcher() {
    end_ = true;
    if (loop_.joinable()) loop_.join();
    closeBus(bus_);
  }
  bool owned() const { return owned_; }
  // Returns a copy taken under the lock, as the loop thread may append at the same moment.
  std::vector<std::string> items() {
    std::lock_guard lk(mu_);
    return items_;
  }

 private:
  // Called on the loop thread from the dispatch above; self is the pointer given when the object
  // path was registered.
  static DBusHandlerResult onMessage(DBusConnection* c, DBusMessage* m, void* self) {
    auto* w = static_cast<Watcher*>(self);
    DBusMessage* reply = nullptr;
    if (dbus_message_is_method_call(m, kWatcher, "RegisterStatusNotifierItem")) {
      const char* service = nullptr;
      // The string belongs to the message, so it is copied into items_ while the message is alive.
      // A call with other arguments is still answered, but nothing is recorded.
      if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID)) {
        std::lock_guard lk(w->mu_);
        w->items_.push_back(service);
      }
      reply = dbus_message_new_method_return(m);
    } else if (dbus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
      // The property name is not looked at: every Get is answered with a variant holding true, so
      // a question whether a host is present gets a yes.
      reply = dbus_message_new_method_return(m);
      DBusMessageIter it, v;
      dbus_message_iter_init_append(reply, &it);
      dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &v);
      // D-Bus booleans are passed as the 32-bit dbus_bool_t; the address of a one-byte C++ bool
      // would make libdbus read past it.
      dbus_bool_t yes = true;
      dbus_message_iter_append_basic(&v, DBUS_TYPE_BOOLEAN, &yes);
      dbus_message_iter_close_container(&it, &v);
    } else {
      // Leaves the message to libdbus, which answers an unhandled method call with an error, so
      // the caller does not wait for its timeout.
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // Sending queues the reply with a reference of its own, so ours can be dropped at once; the
    // loop writes it out.
    dbus_connection_send(c, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  DBusConnection* bus_;
  bool owned_ = false;
  std::atomic<bool> end_{false};
  std::thread loop_;
  // Guards items_, which the loop thread fills and the test thread reads.
  std::mutex mu_;
  std::vector<std::string> items_;
};

// One menu item as a host reads it from GetLayout.
struct MenuItem {
  int id = 0;
  std::string type, label, toggleType;
  // These defaults, and the -1 below, are the menu protocol's own: a property left out of the
  // reply has its default value. An item sent without "visible" therefore counts as visible, and
  // one without "toggle-state" has no check mark.
  bool visible = true, enabled = true;
  int toggleState = -1;
};

// Reads a{sv} of item properties.
void readProps(DBusMessageIter* dict, MenuItem& item) {
  DBusMessageIter e, v;
  // The iterator stands inside the array and is moved one entry per round; at the end, or in an
  // empty array, the type is no longer a dict entry and the loop stops.
  while (dbus_message_iter_get_arg_type(dict) == DBUS_TYPE_DICT_ENTRY) {
    dbus_message_iter_recurse(dict, &e);
    const char* key = nullptr;
    dbus_message_iter_get_basic(&e, &key);
    dbus_message_iter_next(&e);
    dbus_message_iter_recurse(&e, &v);
    std::string k = key;
    // libdbus writes a value by its wire type, so the type is checked before a variable is chosen
    // to receive it. Unknown keys and other types are skipped and leave the item's defaults.
    int t = dbus_message_iter_get_arg_type(&v);
    if (t == DBUS_TYPE_STRING) {
      const char* s = nullptr;
      dbus_message_iter_get_basic(&v, &s);
      if (k == "type") item.type = s;
      if (k == "label") item.label = s;
      if (k == "toggle-type") item.toggleType = s;
    } else if (t == DBUS_TYPE_BOOLEAN) {
      dbus_bool_t b = false;
      dbus_message_iter_get_basic(&v, &b);
      if (k == "visible") item.visible = b;
      if (k == "enabled") item.enabled = b;
    } else if (t == DBUS_TYPE_INT32) {
      dbus_int32_t i = 0;
      dbus_message_iter_get_basic(&v, &i);
      if (k == "toggle-state") item.toggleState = i;
    }
    dbus_message_iter_next(dict);
  }
}

// A tray host's view of the item: property reads, the menu's layout, clicks.
class Host {
 public:
  // service is the bus name the item registered with the watcher; calls go to it directly, not
  // through the watcher.
  Host(const std::string& address, std::string service)
      : bus_(connect(address)), service_(std::move(service)) {}
  ~Host() { closeBus(bus_); }

  // A method call's reply, or the error's name.
  struct Reply {
    // Null when the call failed, and error then holds the name. The struct owns one reference to
    // the message, which is why it is passed by unique_ptr and not copied.
    DBusMessage* msg = nullptr;
    std::string error;
    ~Reply() {
      if (msg) dbus_message_unref(msg);
    }
  };
  // Blocks for the reply for up to 10 seconds. An error reply and a timeout both end with msg null
  // and error set. args appends the arguments in order; without it the message has none.
  std::unique_ptr<Reply> call(const char* path, const char* iface, const char* method,
                              const std::function<void(DBusMessageIter&)>& args = nullptr) {
    DBusMessage* m = dbus_message_new_method_call(service_.c_str(), path, iface, method);
    if (args) {
      DBusMessageIter it;
      dbus_message_iter_init_append(m, &it);
      args(it);
    }
    DBusError err;
    dbus_error_init(&err);
    auto r = std::make_unique<Reply>();
    r->msg = dbus_connection_send_with_reply_and_block(bus_, m, 10000, &err);
    dbus_message_unref(m);
    if (dbus_error_is_set(&err)) {
      // The name belongs to err, so it is copied before err is freed.
      r->error = err.name;
      dbus_error_free(&err);
    }
    return r;
  }

  // libdbus takes the address of the string pointer, not the string itself, hence &iface and
  // &prop.
  std::unique_ptr<Reply> get(const char* path, const char* iface, const char* prop) {
    return call(path, "org.freedesktop.DBus.Properties", "Get", [&](DBusMessageIter& it) {
      dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
      dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &prop);
    });
  }
  // Failures come back as text, so a comparison in a test prints the reason, such as the error's
  // name, in place of the value.
  std::string text(const char* prop) {
    auto r = get("/StatusNotifierItem", "org.kde.StatusNotifierItem", prop);
    DBusMessageIter it, v;
    if (!r->msg || !dbus_message_iter_init(r->msg, &it)) return "error " + r->error;
    dbus_message_iter_recurse(&it, &v);
    int t = dbus_message_iter_get_arg_type(&v);
    // Object paths are read as C strings too; "Menu" is a path, not a string.
    if (t != DBUS_TYPE_STRING && t != DBUS_TYPE_OBJECT_PATH) return "not a string";
    const char* s = nullptr;
    dbus_message_iter_get_basic(&v, &s);
    // s points into the reply, and the returned string copies it before r releases the message.
    return s;
  }
  // The first pixmap of an a(iiay) property: width, height and byte count.
  std::tuple<int, int, int> pixmap(const char* prop) {
    // A failed call gives -1s and an empty pixmap list gives 0s, so a test can poll until the icon
    // is there. A 44 by 44 icon at four bytes a pixel gives {44, 44, 7744}.
    auto r = get("/StatusNotifierItem", "org.kde.StatusNotifierItem", prop);
    DBusMessageIter it, v, arr, st, bytes;
    if (!r->msg || !dbus_message_iter_init(r->msg, &it)) return {-1, -1, -1};
    dbus_message_iter_recurse(&it, &v);
    dbus_message_iter_recurse(&v, &arr);
    if (dbus_message_iter_get_arg_type(&arr) != DBUS_TYPE_STRUCT) return {0, 0, 0};
    dbus_message_iter_recurse(&arr, &st);
    dbus_int32_t w = 0, h = 0;
    dbus_message_iter_get_basic(&st, &w);
    dbus_message_iter_next(&st);
    dbus_message_iter_get_basic(&st, &h);
    dbus_message_iter_next(&st);
    dbus_message_iter_recurse(&st, &bytes);
    const uint8_t* data = nullptr;
    int n = 0;
    dbus_message_iter_get_fixed_array(&bytes, &data, &n);
    return {w, h, n};
  }
  std::string tooltip() {
    auto r = get("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip");
    DBusMessageIter it, v, st;
    if (!r->msg || !dbus_message_iter_init(r->msg, &it)) return "error " + r->error;
    dbus_message_iter_recurse(&it, &v);
    dbus_message_iter_recurse(&v, &st);
    // The tooltip is a struct of icon name, pixmaps, title and text; three steps lead to the text.
    for (int i = 0; i < 3; i++) dbus_message_iter_next(&st);
    const char* s = nullptr;
    dbus_message_iter_get_basic(&st, &s);
    return s;
  }

  // GetLayout(0, -1, []): the root's children in order.
  std::vector<MenuItem> menu() {
    auto r = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", [](DBusMessageIter& it) {
      // Parent 0 is the root, depth -1 asks for the whole tree, and an empty list of names asks
      // for all properties. The list is opened and closed even though it is empty, since the
      // call's signature needs it.
      dbus_int32_t parent = 0, depth = -1;
      dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &parent);
      dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &depth);
      DBusMessageIter a;
      dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &a);
      dbus_message_iter_close_container(&it, &a);
    });
    std::vector<MenuItem> out;
    // Checking the whole signature here lets the steps below take each type as given. A failed
    // call yields an empty menu, so polls simply try again.
    if (!r->msg || !dbus_message_has_signature(r->msg, "u(ia{sv}av)")) return out;
    DBusMessageIter it, root, kids, v, st, props;
    dbus_message_iter_init(r->msg, &it);
    // Steps over the layout's revision number to the root's struct; two more steps there pass its
    // id and properties and reach the children.
    dbus_message_iter_next(&it);
    dbus_message_iter_recurse(&it, &root);
    dbus_message_iter_next(&root);
    dbus_message_iter_next(&root);
    dbus_message_iter_recurse(&root, &kids);
    // Each child is a variant around a struct shaped like the root's. Its own children are not
    // read, so submenus would not show up.
    while (dbus_message_iter_get_arg_type(&kids) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&kids, &v);
      dbus_message_iter_recurse(&v, &st);
      MenuItem item;
      dbus_message_iter_get_basic(&st, &item.id);
      dbus_message_iter_next(&st);
      dbus_message_iter_recurse(&st, &props);
      readProps(&props, item);
      out.push_back(item);
      dbus_message_iter_next(&kids);
    }
    return out;
  }
  // Asks for the layout anew on each call, so the state returned is current. The label must match
  // exactly; the first match wins.
  std::optional<MenuItem> item(const std::string& label) {
    for (auto& i : menu())
      if (i.label == label) return i;
    return std::nullopt;
  }
  // Event(id, "clicked", 0, 0) as a host sends it; the error's name, or "".
  std::string click(int id, const char* event = "clicked") {
    auto r = call("/MenuBar", "com.canonical.dbusmenu", "Event", [&](DBusMessageIter& it) {
      dbus_int32_t i = id;
      dbus_uint32_t ts = 0;
      dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &i);
      dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &event);
      DBusMessageIter v;
      dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "i", &v);
      dbus_int32_t zero = 0;
      dbus_message_iter_append_basic(&v, DBUS_TYPE_INT32, &zero);
      dbus_message_iter_close_container(&it, &v);
      dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &ts);
    });
    // An empty string means the event was accepted, not that the click has taken effect; tests
    // poll for the effect.
    return r->error;
  }

 private:
  DBusConnection* bus_;
  std::string service_;
};

// A test usually makes its Watcher, calls run, waits for the registration and then builds a Host
// from the recorded name. Watcher and Host are locals of the test body, so they are gone before
// TearDown stops the app.
class TrayLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tray is made on a thread of the test's own while the test's watcher connects from
    // this one: libdbus's global locks must be set up before either, as the program does on
    // its main thread.
    dbus_threads_init_default();
    bus = SessionBus::Get().address();
    ASSERT_FALSE(bus.empty()) << "dbus-daemon (package dbus) is needed for this test";
    rec.loginFile = dir.file("login-item");
  }
  void TearDown() override {
    // A test that has joined the thread itself leaves nothing to do here. Otherwise the loop must
    // be ended and joined before the members go, as destroying a joinable std::thread terminates
    // the program. tray is still null if the app never came to make one.
    if (main.joinable()) {
      if (app) app->Stop();
      if (Tray* t = tray.load()) t->Quit();
      main.join();
    }
  }

  // The app with the real tray item on the test's bus, its menu run on a thread standing in
  // for the main thread.
  void run(std::optional<std::string> address, std::chrono::milliseconds tick = 1h) {
    // Kept until the test ends: the loop reads them when it starts.
    setBus = std::make_unique<EnvVar>("DBUS_SESSION_BUS_ADDRESS", address);
    // Without an address libdbus also looks for a bus in this directory, so the test that passes
    // none could otherwise find the user's own.
    noRuntime = std::make_unique<EnvVar>("XDG_RUNTIME_DIR", std::nullopt);
    Options o;
    rec.wire(o);
    // Hands out the real tray and keeps a plain pointer to it, so that a test or TearDown can call
    // Quit; ownership goes to the caller.
    EXPECT_CALL(rec.mock(), NewTray()).WillRepeatedly(::testing::Invoke([this] {
      auto t = sys::NewTray();
      tray = t.get();
      return t;
    }));
    // The default of an hour keeps the periodic refresh out of a test, so changes seen in the menu
    // do not come from it.
    o.timing.menuTick = tick;
    o.localPort = 0;
    o.lanPort = 0;
    auto a = App::New(dir.path(), std::move(o));
    ASSERT_TRUE(a);
    app = std::move(*a);
    main = std::thread([this] {
      // returned is set only after RunTray has come back, so a test can wait for the loop's end
      // with a time limit before it joins.
      app->RunTray();
      returned = true;
    });
  }
  // Clicks `label` once the click loop waits, so the click is not dropped.
  void click(Host& host, const std::string& label) {
    auto item = host.item(label);
    ASSERT_TRUE(item) << label;
    ASSERT_TRUE(eventually([&] { return AppTestAccess::ClickWaiting(*app); }, 10s));
    EXPECT_EQ(host.click(item->id), "");
  }
  // A log that cannot be read yet counts as empty, so tests can poll it from the start.
  std::string log() {
    auto r = ReadFile(dir.file("tallowin.log"));
    return r ? *r : std::string();
  }
  bool paused() { return AppTestAccess::Cfg(*app).Get().settings.Paused; }

  std::string bus;
  // Members are destroyed in reverse order: the app goes before the recorder and the directory it
  // was given, and the environment is restored after them.
  std::unique_ptr<EnvVar> setBus, noRuntime;
  tl::testing::TempDir dir;
  Recorder rec;
  std::unique_ptr<App> app;
  // Set on the tray's thread and read on the test's, hence atomic; null until the app asks for its
  // tray.
  std::atomic<Tray*> tray{nullptr};
  std::thread main;
  std::atomic<bool> returned{false};
};

TEST_F(TrayLinuxTest, HostReadsTheMenuAndAClickPausesTyping) {
  Watcher watcher(bus);
  ASSERT_TRUE(watcher.owned());
  run(bus);
  ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); }, 10s));
  std::string service = watcher.items().front();
  EXPECT_THAT(service, ::testing::StartsWith("org.kde.StatusNotifierItem-"));
  ASSERT_TRUE(eventually([&] { return log().find("tray icon shown") != std::string::npos; }, 10s))
      << log();

  Host host(bus, service);
  EXPECT_EQ(host.text("Id"), "tallowin");
  EXPECT_EQ(host.text("Title"), "Tallowin");
  EXPECT_EQ(host.text("Category"), "ApplicationStatus");
  EXPECT_EQ(host.text("Menu"), "/MenuBar");
  // The icon is set once the item is ready, which may come after the note.
  EXPECT_TRUE(eventually(
      [&] { return host.pixmap("IconPixmap") == std::make_tuple(44, 44, 44 * 44 * 4); }));

  // Hidden items count too: the layout lists them with "visible" false, so the menu has nine
  // entries although two are not shown.
  ASSERT_TRUE(eventually([&] { return host.menu().size() == 9; }));
  struct Want {
    const char* label;
    const char* type;
    bool visible;
    int toggle;
  };
  // In menu order. An empty type is an ordinary item; toggle is -1 without a check mark and 0 for
  // one that is off.
  const Want want[] = {
      {"Open Tallowin", "", true, -1},    {"Pair a phone\u2026", "", true, -1},
      {"", "separator", true, -1},        {kWords.AllowItem.data(), "", false, -1},
      {"Pause typing", "", true, 0},      {"Open at login", "", true, 0},
      {"Download update", "", false, -1}, {"", "separator", true, -1},
      {"Quit Tallowin", "", true, -1},
  };
  auto menu = host.menu();
  for (size_t i = 0; i < 9; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].label, want[i].label);
    EXPECT_EQ(menu[i].type, want[i].type);
    EXPECT_EQ(menu[i].visible, want[i].visible);
    EXPECT_EQ(menu[i].toggleState, want[i].toggle);
    EXPECT_TRUE(menu[i].enabled);
  }
  EXPECT_EQ(menu[4].toggleType, "checkmark");
  EXPECT_EQ(host.text("Status"), "Active");

  // The click a host sends when the user picks "Pause typing": the setting, the check mark,
  // the tooltip and the icon follow.
  click(host, "Pause typing");
  // The effects become visible one after another while the click is handled on another thread, so
  // each is polled for on its own.
  EXPECT_TRUE(eventually([&] { return paused(); }, 10s));
  EXPECT_TRUE(eventually([&] { return host.item("Pause typing")->toggleState == 1; }, 10s));
  EXPECT_TRUE(eventually([&] { return host.tooltip() == "Tallowin: typing paused"; }, 10s));

  // Quit through the menu ends the loop.
  click(host, "Quit Tallowin");
  EXPECT_TRUE(eventually([&] { return returned.load(); }, 10s));
  // After this the thread is no longer joinable and TearDown leaves the ended tray alone.
  main.join();
}

TEST_F(TrayLinuxTest, PermissionMissingAsksForAttention) {
  // Set before run, so the tray's thread sees the missing permission from its start; the 20 ms
  // tick keeps the refreshes coming.
  rec.trusted = false;
  Watcher watcher(bus);
  run(bus, 20ms);
  ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); }, 10s));
  Host host(bus, watcher.items().front());
  EXPECT_TRUE(eventually([&] { return host.text("Status") == "NeedsAttention"; }));
  EXPECT_EQ(host.pixmap("AttentionIconPixmap"), std::make_tuple(44, 44, 44 * 44 * 4));
  EXPECT_TRUE(eventually([&] { return host.item(std::string(kWords.AllowItem))->visible; }));
}

TEST_F(TrayLinuxTest, WatcherStartedLaterGetsTheItem) {
  run(bus);
  // Waiting for this note proves that the item started without a watcher. Otherwise the watcher
  // below might be there first, and late registration would not be tested.
  ASSERT_TRUE(eventually([&] { return log().find("no tray host") != std::string::npos; }, 10s))
      << log();
  Watcher watcher(bus);
  ASSERT_TRUE(watcher.owned());
  EXPECT_TRUE(eventually([&] { return !watcher.items().empty(); }, 10s));
  EXPECT_TRUE(eventually([&] { return log().find("tray icon shown") != std::string::npos; }, 10s));
}

TEST_F(TrayLinuxTest, NoSessionBusRunsWithoutAnIconAndSaysSo) {
  run(std::nullopt);
  ASSERT_TRUE(
      eventually([&] { return log().find("no D-Bus session bus") != std::string::npos; }, 10s))
      << log();
  EXPECT_THAT(log(), ::testing::HasSubstr("Ctrl-C"));
  // The loop must keep running without a bus, so it is ended from here; the join below returns
  // only if Quit works without an icon too.
  ASSERT_TRUE(eventually([&] { return tray.load() != nullptr; }));
  tray.load()->Quit();
  main.join();
  EXPECT_TRUE(returned);
}

TEST_F(TrayLinuxTest, HostilePeerGetsErrorsNotACrash) {
  Watcher watcher(bus);
  run(bus);
  ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); }, 10s));
  Host host(bus, watcher.items().front());
  ASSERT_TRUE(eventually([&] { return host.menu().size() == 9; }));
  EXPECT_NE(host.click(0), "");  // the root is no item
  EXPECT_NE(host.click(99), "");
  EXPECT_NE(host.click(-5), "");
  // An event other than "clicked" is accepted without an error, and the checks at the end show
  // that it paused nothing.
  EXPECT_EQ(host.click(3, "hovered"), "");
  // Wrong argument types and unknown members.
  auto bad = host.call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", [](DBusMessageIter& it) {
    // GetLayout takes two integers and a list of strings; a single string must be refused by its
    // signature.
    const char* s = "x";
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &s);
  });
  EXPECT_EQ(bad->error, DBUS_ERROR_INVALID_ARGS);
  EXPECT_EQ(host.call("/MenuBar", "com.canonical.dbusmenu", "Nope")->error,
            DBUS_ERROR_UNKNOWN_METHOD);
  EXPECT_EQ(host.get("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Nope")->error,
            DBUS_ERROR_UNKNOWN_PROPERTY);
  // Still answering, nothing paused.
  EXPECT_EQ(host.menu().size(), 9u);
  EXPECT_FALSE(paused());
}

}  // namespace
}  // namespace tl::app
