// The program's start-up path: flags, install location, the instance lock and hand-over,
// the application object, the page, and the menu-bar loop or the wait for an interrupt.
#include "app/entry.h"

#include <filesystem>

#include "app/flags.h"
#include "app/launch.h"
#include "base/file.h"
#include "base/json.h"
#include "base/product.h"
#include "base/strformat.h"
#include "base/words.h"
#include "config/folder.h"

namespace tl::app {

namespace fs = std::filesystem;

std::string InstanceRecord(const std::string& url) {
  return json::Dump(json::Ordered{{"URL", url}});
}

std::string InstanceURL(const std::string& text) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return "";
  for (auto& [k, val] : v->items()) {
    std::string lower = k;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "url" && val.is_string()) return val.get<std::string>();
  }
  return "";
}

namespace {

// Shows an alert, and says the same on standard error for a start from a terminal (the
// alert tool may be missing there).
void alert(Entry& e, const std::string& title, const std::string& message) {
  if (e.Err) e.Err(title + ": " + message + "\n");
  if (e.platform) e.platform->ShowMessage(title, message);
}

// The same for a start that cannot go on, with the error icon.
void failed(Entry& e, const std::string& title, const std::string& message) {
  if (e.Err) e.Err(title + ": " + message + "\n");
  if (e.platform) e.platform->ShowError(title, message);
}

// What to do about a data folder that cannot be used, after its cause (which names it).
std::string folderAdvice(const std::string& folder, const std::string& cause) {
  if (folder.empty() || cause.find("start Tallowin") != std::string::npos) return cause;
  if (cause.ends_with(": not a folder")) {
    return cause + ". " + folder +
           " is a file: give --data a folder instead, or move that file away, then start "
           "Tallowin again.";
  }
  return cause + ". Give --data a folder you can write to, or fix the permissions of " + folder +
         " and the folders above it, then start Tallowin again.";
}

}  // namespace

int Main(const std::vector<std::string>& args, Entry& e) {
  auto parsed = ParseFlags(args);
  if (parsed.exitStatus >= 0) {
    if (e.Err) e.Err(parsed.text);
    return parsed.exitStatus;
  }
  const Flags& flags = parsed.flags;
  if (flags.version) {
    if (e.Out) e.Out(StrFormat("%s %s\n", std::string(kWords.Product).c_str(), kVersion.data()));
    return 0;
  }

  std::string folder =
      flags.data.empty() ? (e.platform ? e.platform->DataFolder() : "") : flags.data;

  // Before the lock, so a copy on a disk image says so even while an installed one runs.
  if (e.platform) {
    if (auto exe = e.platform->Executable(); exe && !e.platform->InstalledLocation(*exe)) {
      alert(e, "Move Tallowin to Applications",
            "Drag Tallowin into your Applications folder (from Downloads, where the zip you "
            "downloaded was opened), then open it from Applications.");
      return 0;
    }
  }

  // Before the lock and the hand-over record: a folder or file another user owns could
  // hold their phones or lead our writes into their files, and a start must not use it.
  if (auto secured = config::SecureFolder(folder); !secured) {
    failed(e, std::string(kWords.Product),
           "Tallowin couldn't start: " + folderAdvice(folder, secured.error().message));
    return 1;
  }
  // Made here, so a folder that cannot be made is named with what to do. Only after the
  // check above: nothing is made on a path another user owns.
  if (!folder.empty()) {
    if (auto made = MakeDirs(folder, 0700); !made) {
      const std::string& why = made.error().message;
      std::string cause = why.find(folder) == std::string::npos
                              ? "can't make the data folder " + folder + ": " + why
                              : why;
      failed(e, std::string(kWords.Product),
             "Tallowin couldn't start: " + folderAdvice(folder, cause));
      return 1;
    }
  }

  std::string record = (fs::path(folder) / "instance.json").string();
  sys::InstanceLock lock = e.platform ? e.platform->SingleInstance() : sys::InstanceLock{};
  auto release = [&] {
    if (lock.release) lock.release();
  };
  if (!lock.first) {
    // Another copy runs: bring up its page (it holds the access key) and end quietly.
    if (auto text = ReadFile(record)) {
      std::string url = InstanceURL(*text);
      if (!url.empty()) {
        // Nothing else is shown for a hand-over; a terminal user still learns why.
        Result<void> opened =
            e.platform ? OpenPageAt(folder, url, *e.platform) : Fail("no browser opener");
        if (!opened && e.Err) e.Err("Tallowin: open browser: " + opened.error().message + "\n");
      }
    }
    return 0;
  }

  std::string title(kWords.Product);
  if (flags.noTray && e.BlockInterrupt) e.BlockInterrupt();
  auto made = e.NewApp(folder);
  if (!made) {
    failed(e, title, "Tallowin couldn't start: " + made.error().message);
    release();
    return 1;
  }
  App& app = **made;
  if (auto started = app.Start(); !started) {
    // The only failure of Start is the page's port.
    failed(e, title,
           started.error().message +
               "\n\nAnother program, or Tallowin started by another user of this " +
               std::string(kWords.Computer) +
               ", is using that port. Quit it, then start Tallowin again.");
    release();
    return 1;
  }
  // This copy runs on without it; only a second start misses the hand-over.
  if (auto written = WriteFileAtomic(record, InstanceRecord(app.URL())); !written) {
    std::string line = "instance.json not written: " + written.error().message +
                       "; a second start will not find this copy";
    app.LogLine(line);
    if (e.Err) e.Err("Tallowin: " + line + "\n");
  }

  if (!flags.background) app.OpenPage(app.HasPhones() ? "" : "pair");

  if (flags.noTray) {
    if (e.WaitInterrupt) e.WaitInterrupt();
  } else {
    app.RunTray();
  }
  // The process ends without destroying the application object: its dialog goes first.
  app.Quit();
  release();
  // Handed to the caller: its services and tasks end with the process, not one by one.
  e.app = std::move(*made);
  return 0;
}

}  // namespace tl::app
